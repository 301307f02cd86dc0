// Threads, sleeps, halting and the clock, under the names the system uses.
#pragma once

#include <cstdint>

using TThreadStart = int32_t (*)(void* parameter);
using TThreadID = uint32_t;

constexpr uint32_t THREAD_STACK_DEFAULT_SIZE = 262144;

// Starts fn(parameter) on a new thread (or records it when the board holds threads).
// Stores the thread's identifier in thread_id and returns it as well.
TThreadID BeginThread(TThreadStart fn, void* parameter, TThreadID& thread_id, uint32_t stack_size);

// Sleeps the calling thread; recorded by the board, scaled by its sleep scale.
void ThreadSleep(uint32_t delay_ms);
inline void Sleep(uint32_t delay_ms) { ThreadSleep(delay_ms); }

// Parks the calling thread until the board stops (then throws platform::Shutdown).
[[noreturn]] void ThreadHalt(uint32_t exit_code);

// Time in 100-ns units since 1 January 1601 UTC.
// Sets the board's clock; a time earlier than the board's running count means no offset.
bool ClockSetTime(int64_t time, bool rtc);
int64_t ClockGetTime();
