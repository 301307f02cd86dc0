// The board's life: threads, sleeps, halting, stopping, records and the clock.
#include <atomic>
#include <filesystem>
#include <gtest/gtest.h>
#include <iostream>
#include <sstream>
#include <stdexcept>

#include "platform/console.h"
#include "platform/display.h"
#include "platform/files.h"
#include "platform/gpio.h"
#include "platform/threads.h"
#include "support/test_board.h"

namespace {

using platform::Board;
using platform::BoardOptions;
using platform::Shutdown;

// No board is current before the first one is built. A TestBoard's board is current for exactly as
// long as it lives, and building a second Board meanwhile throws std::logic_error. Once the scope
// ends, current() throws instead of handing back a reference to a board that is gone.
TEST(Board, IsCurrentWhileItLives) {
    EXPECT_EQ(Board::current_or_null(), nullptr);
    {
        test::TestBoard tb;
        EXPECT_EQ(&Board::current(), &tb.board());
        EXPECT_THROW(Board another, std::logic_error);
    }
    EXPECT_EQ(Board::current_or_null(), nullptr);
    EXPECT_THROW(Board::current(), std::logic_error);
}

TEST(Board, SleepsAreRecordedAndCostNoTimeAtScaleZero) {
    test::TestBoard tb;
    std::vector<uint32_t> hooked;
    // The hook receives every delay in call order, zero included, and runs alongside the board's
    // own record of sleeps.
    tb.board().set_sleep_hook([&](uint32_t delay_ms) { hooked.push_back(delay_ms); });

    // The test's name says the default test options run sleeps at scale zero, so this 1500 ms
    // sleep returns without waiting.
    ThreadSleep(1500);
    ThreadSleep(0);
    // Sleep is recorded the same way as ThreadSleep, so the record ends up with three entries.
    Sleep(50);

    const auto sleeps = tb.board().sleeps();
    ASSERT_EQ(sleeps.size(), 3u);
    EXPECT_EQ(sleeps[0].delay_ms, 1500u);
    EXPECT_EQ(sleeps[1].delay_ms, 0u);
    EXPECT_EQ(sleeps[2].delay_ms, 50u);
    // Each record holds the calling thread's id and a sequence number that grows with every record
    // made.
    EXPECT_EQ(sleeps[0].thread, std::this_thread::get_id());
    EXPECT_LT(sleeps[0].seq, sleeps[1].seq);
    EXPECT_LT(sleeps[1].seq, sleeps[2].seq);
    EXPECT_EQ(hooked, (std::vector<uint32_t>{1500, 0, 50}));

    // clear_records empties the sleep record, so later checks start again from zero entries.
    tb.board().clear_records();
    EXPECT_TRUE(tb.board().sleeps().empty());
}

TEST(Board, SleepHookMayEndTheThread) {
    test::TestBoard tb;
    // On the 100 ms delay the hook stops the board and throws Shutdown out of ThreadSleep, which
    // ends main's endless loop. The 100 ms sleep is still counted, so the record holds exactly two
    // sleeps: 5, then 100.
    tb.board().set_sleep_hook([&](uint32_t delay_ms) {
        if (delay_ms == 100) {
            tb.board().stop();
            throw Shutdown{};
        }
    });
    tb.board().run_main([] {
        for (;;) {
            ThreadSleep(5);
            ThreadSleep(100);
        }
    });
    tb.board().join_main();
    // A Shutdown that escapes main is the normal way for it to end, so no failure is recorded.
    EXPECT_FALSE(tb.board().main_failure());
    EXPECT_EQ(tb.board().sleeps().size(), 2u);
}

TEST(Board, PinEventsAndSleepsShareOneOrder) {
    auto options = test::default_options();
    // log_pins turns the pin record on; without it, pin writes leave no events, as the next test
    // shows.
    options.board.log_pins = true;
    test::TestBoard tb(options);

    GPIOOutputSet(23, 1);
    GPIOFunctionSelect(23, 1);
    ThreadSleep(5);
    GPIOOutputSet(23, 0);
    ThreadSleep(100);
    GPIOOutputSet(23, 1);
    EXPECT_EQ(GPIOInputGet(23), 1u); // reads are not recorded

    const auto events = tb.board().pin_events();
    const auto sleeps = tb.board().sleeps();
    ASSERT_EQ(events.size(), 4u);
    ASSERT_EQ(sleeps.size(), 2u);
    using Kind = platform::PinEvent::Kind;
    EXPECT_EQ(events[0].kind, Kind::OutputSet);
    EXPECT_EQ(events[1].kind, Kind::FunctionSelect);
    EXPECT_EQ(events[1].value, 1u);
    EXPECT_EQ(events[2].value, 0u);
    EXPECT_EQ(events[3].value, 1u);
    // Pin events and sleeps take their seq values from one counter, so the two records interleave
    // in call order: events[1] < sleeps[0] < events[2] < sleeps[1] < events[3].
    EXPECT_LT(events[1].seq, sleeps[0].seq);
    EXPECT_LT(sleeps[0].seq, events[2].seq);
    EXPECT_LT(events[2].seq, sleeps[1].seq);
    EXPECT_LT(sleeps[1].seq, events[3].seq);
    // board_time_ns never runs backwards between the first pin event and the last one.
    EXPECT_LE(events[0].board_time_ns, events[3].board_time_ns);
}

TEST(Board, PinEventsOnlyWhenAskedFor) {
    test::TestBoard tb;
    GPIOFunctionSelect(5, 1);
    EXPECT_TRUE(tb.board().pin_events().empty());
}

// Thread entry shared by both thread tests. Its parameter must point at a std::atomic<int>, which
// it increments once per call.
int32_t count_calls(void* parameter) {
    static_cast<std::atomic<int>*>(parameter)->fetch_add(1);
    return 0;
}

// With the default hold_threads, BeginThread records the entry and its parameter instead of
// starting a thread. It returns the new, non-zero id and also writes it through the reference. The
// test then runs the held entry by hand, which shows it had not been called before.
TEST(Board, HeldThreadsAreRecordedNotRun) {
    test::TestBoard tb;
    std::atomic<int> calls{0};
    TThreadID id = 0;
    const TThreadID returned = BeginThread(count_calls, &calls, id, THREAD_STACK_DEFAULT_SIZE);
    EXPECT_EQ(returned, id);
    EXPECT_NE(id, 0u);

    const auto held = tb.board().held_threads();
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held[0].function, &count_calls);
    EXPECT_EQ(held[0].parameter, &calls);
    EXPECT_EQ(calls.load(), 0);
    held[0].function(held[0].parameter);
    EXPECT_EQ(calls.load(), 1);
}

TEST(Board, StartedThreadsRunAndAreJoined) {
    std::atomic<int> calls{0};
    {
        auto options = test::default_options();
        // With hold_threads false, BeginThread starts real threads, and each one gets its own id.
        options.board.hold_threads = false;
        test::TestBoard tb(options);
        TThreadID first = 0;
        TThreadID second = 0;
        BeginThread(count_calls, &calls, first, THREAD_STACK_DEFAULT_SIZE);
        BeginThread(count_calls, &calls, second, THREAD_STACK_DEFAULT_SIZE);
        EXPECT_NE(first, second);
        // wait_for polls the condition and returns whether it came true, so the test never reads
        // calls before both threads have run.
        EXPECT_TRUE(tb.board().wait_for([&] { return calls.load() == 2; }));
    }
    // Destroying the TestBoard joins the started threads, so the count is final once the scope has
    // ended.
    EXPECT_EQ(calls.load(), 2);
}

// Each blocking call, on a thread of its own, ends in Shutdown once the board stops.
struct Unwound {
    // note_shutdown sets each flag to 1 only when its blocking call ended in Shutdown.
    std::atomic<int> sleep{0};
    std::atomic<int> key{0};
    std::atomic<int> halt{0};
    std::atomic<int> pin{0};
};

// Runs call, marks flag if Shutdown escapes, then rethrows. Rethrowing lets the thread entry or
// main still end the way the board expects.
template <typename Call> void note_shutdown(std::atomic<int>& flag, Call call) {
    try {
        call();
    } catch (const Shutdown&) {
        flag = 1;
        throw;
    }
}

TEST(Board, StopUnwindsEveryBlockingCall) {
    Unwound unwound;
    auto options = test::default_options();
    options.board.hold_threads = false;
    options.board.sleep_scale = 1.0; // a real, long sleep that only the stop can end
    test::TestBoard tb(options);
    Board& board = tb.board();

    TThreadID id = 0;
    // All three threads write their ids into the same variable; only what their entries do matters
    // here.
    BeginThread(
        [](void* p) -> int32_t {
            note_shutdown(static_cast<Unwound*>(p)->sleep, [] { ThreadSleep(3'600'000); });
            return 0;
        },
        &unwound, id, THREAD_STACK_DEFAULT_SIZE);
    BeginThread(
        [](void* p) -> int32_t {
            note_shutdown(static_cast<Unwound*>(p)->key, [] { ConsoleReadKey(); });
            return 0;
        },
        &unwound, id, THREAD_STACK_DEFAULT_SIZE);
    BeginThread(
        [](void* p) -> int32_t {
            note_shutdown(static_cast<Unwound*>(p)->pin, [] {
                // The test expects pin 22 to read GPIO_LEVEL_HIGH until the stop. That means only
                // the Shutdown thrown by GPIOInputGet can end this busy loop and set the pin flag.
                while (GPIOInputGet(22) == GPIO_LEVEL_HIGH) {
                }
            });
            return 0;
        },
        &unwound, id, THREAD_STACK_DEFAULT_SIZE);
    // Main blocks in ThreadHalt(0), so all four kinds of blocking call are waiting at once.
    board.run_main([&unwound] { note_shutdown(unwound.halt, [] { ThreadHalt(0); }); });

    // Waits until the hour-long sleep has been recorded, so the stop comes while that thread is
    // blocked. Calls that start after the stop throw Shutdown as well, as the next test shows.
    ASSERT_TRUE(board.wait_for([&] { return board.sleeps().size() == 1; }));
    EXPECT_TRUE(board.main_running());
    // The order is stop, then join main, then shut_down to join the other threads. After that all
    // four flags must read 1.
    board.stop();
    board.join_main();
    tb.shut_down(); // joins the other threads

    EXPECT_EQ(unwound.sleep.load(), 1);
    EXPECT_EQ(unwound.key.load(), 1);
    EXPECT_EQ(unwound.halt.load(), 1);
    EXPECT_EQ(unwound.pin.load(), 1);
}

// After stop, every blocking call, and check_running, throws Shutdown at once instead of blocking.
// This holds even for ThreadSleep(0).
TEST(Board, CallsAfterStopThrowShutdown) {
    test::TestBoard tb;
    tb.board().stop();
    EXPECT_TRUE(tb.board().stopped());
    EXPECT_THROW(ThreadSleep(0), Shutdown);
    EXPECT_THROW(ThreadHalt(0), Shutdown);
    EXPECT_THROW(ConsoleReadKey(), Shutdown);
    EXPECT_THROW(GPIOInputGet(2), Shutdown);
    EXPECT_THROW(platform::check_running(), Shutdown);
}

TEST(Board, MainEndsQuietlyOnShutdownAndReportsOtherErrors) {
    {
        test::TestBoard tb;
        // A Shutdown out of main ends it quietly: no failure is stored and main is no longer
        // running.
        tb.board().run_main([] { throw Shutdown{}; });
        tb.board().join_main();
        EXPECT_FALSE(tb.board().main_failure());
        EXPECT_FALSE(tb.board().main_running());
    }
    {
        test::TestBoard tb;
        // Any other exception from main is caught, its message is stored as main_failure, and the
        // board stops.
        tb.board().run_main([] { throw platform::Error("cannot open C:\\DRIVE\\X"); });
        tb.board().join_main();
        ASSERT_TRUE(tb.board().main_failure());
        EXPECT_EQ(*tb.board().main_failure(), "cannot open C:\\DRIVE\\X");
        EXPECT_TRUE(tb.board().stopped()); // an unhandled error ends the program
    }
}

TEST(Board, ErrorOnAnotherThreadIsUnhandledToo) {
    auto options = test::default_options();
    options.board.hold_threads = false;
    test::TestBoard tb(options);
    TThreadID id = 0;
    // An exception on a started thread is handled like one from main: the board stops and the
    // message lands in main_failure. value_or("") keeps the comparison defined even when nothing
    // was stored.
    BeginThread([](void*) -> int32_t { throw std::runtime_error("blink failed"); }, nullptr, id,
                THREAD_STACK_DEFAULT_SIZE);
    ASSERT_TRUE(tb.board().wait_for([&] { return tb.board().stopped(); }));
    EXPECT_EQ(tb.board().main_failure().value_or(""), "blink failed");
}

TEST(Board, JoinMainWithoutMainReturnsAtOnce) {
    test::TestBoard tb;
    // Without run_main there is nothing to wait for, so join_main returns at once.
    tb.board().join_main();
    EXPECT_FALSE(tb.board().main_running());
}

TEST(Clock, TimeBeforeTheRunningCountMeansNoOffset) {
    test::TestBoard tb;
    // One hour in 100 ns units: 3600 s × 10,000,000 = 36,000,000,000.
    constexpr int64_t kHour = 36'000'000'000LL; // 100-ns units
    // A negative time is accepted, but the clock keeps reading the bare running count, which stays
    // under an hour this soon after start.
    EXPECT_TRUE(ClockSetTime(-1, false));
    EXPECT_GE(ClockGetTime(), 0);
    EXPECT_LT(ClockGetTime(), kHour);

    // 2024-01-01 00:00:00 UTC
    constexpr int64_t kNewYear2024 = 133'485'408'000'000'000LL;
    // A time past the running count becomes an offset, so later readings start from it and stay
    // within the hour that follows.
    EXPECT_TRUE(ClockSetTime(kNewYear2024, false));
    const int64_t now = ClockGetTime();
    EXPECT_GE(now, kNewYear2024);
    EXPECT_LT(now, kNewYear2024 + kHour);

    // Setting zero drops the offset again, and the reading falls back below an hour.
    EXPECT_TRUE(ClockSetTime(0, false));
    EXPECT_LT(ClockGetTime(), kHour);
}

TEST(Board, FileSystemDriverCanBeAbsent) {
    {
        test::TestBoard tb;
        // A default TestBoard has a file system driver; setting file_system_driver to false makes
        // FileSysDriver return null.
        EXPECT_NE(FileSysDriver(), nullptr);
    }
    auto options = test::default_options();
    options.board.file_system_driver = false;
    test::TestBoard tb(options);
    EXPECT_EQ(FileSysDriver(), nullptr);
}

// What the running program does again and again, for as long as it runs: the blink thread's
// sleeps, the hot keys' labels, the lamps.
void steady_work(size_t rounds) {
    const TWindowHandle window = GraphicsWindowCreate(ConsoleDeviceGetDefault(), 9);
    // Each round adds four records on a board that logs pins: one sleep, one drawn text and two
    // pin events.
    for (size_t i = 0; i < rounds; ++i) {
        ThreadSleep(0);
        GraphicsWindowDrawText(window, "Save Files", 1, 1);
        // The pin's output alternates 0, 1, 0, … with the round number.
        GPIOOutputSet(6, static_cast<uint32_t>(i & 1));
        GPIOFunctionSelect(6, GPIO_FUNCTION_OUT);
    }
}

// std::cerr goes into a string while this lives.
class CapturedStderr {
  public:
    // The constructor swaps std::cerr's buffer for the string stream's buffer and keeps the old
    // one, which the destructor puts back. Copying is deleted so that the old buffer is restored
    // exactly once.
    CapturedStderr() : old_(std::cerr.rdbuf(text_.rdbuf())) {}
    ~CapturedStderr() { std::cerr.rdbuf(old_); }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;
    std::string text() const { return text_.str(); }

  private:
    // Declared before old_ on purpose: members are initialised in declaration order, and old_'s
    // initialiser uses text_'s buffer.
    std::ostringstream text_;
    std::streambuf* old_;
};

// The board the program makes (the options it starts from) holds the same number of records
// after thousands of sleeps, drawn texts and pin writes as before them; a test board, for
// comparison, holds one more record for each.
TEST(Board, TheProgramsBoardKeepsNoRecordThatGrows) {
    // The program's options expect an SD directory, so it is pointed at a fresh temporary one that
    // is removed later.
    const std::filesystem::path sd = test::make_temp_dir("vantrel-program-board");
    {
        BoardOptions options = platform::program_board_options();
        options.sd_dir = sd;
        Board board(options);
        // Built after the board, so it is destroyed first and std::cerr is restored while the
        // board still exists.
        const CapturedStderr log; // the program's board writes every drawn text to stderr
        // Records that exist at start are allowed; the check is only that this count does not
        // change during the steady work.
        const size_t at_start = board.record_count();
        steady_work(1000);
        EXPECT_EQ(board.record_count(), at_start);
        steady_work(5000);
        EXPECT_EQ(board.record_count(), at_start);
        // The program's board keeps no sleep or text record, so asking for either throws
        // std::logic_error, and the pin record stays empty.
        EXPECT_THROW(board.sleeps(), std::logic_error);
        EXPECT_THROW(board.drawn_texts(), std::logic_error);
        EXPECT_TRUE(board.pin_events().empty());
    }
    // Removed only after the board's scope has ended, so the board no longer uses the directory.
    std::filesystem::remove_all(sd);

    auto options = test::default_options();
    options.board.log_pins = true;
    test::TestBoard tb(options);
    const size_t at_start = tb.board().record_count();
    steady_work(1000);
    // 1000 rounds × 4 records each = 4000 records more than at start.
    EXPECT_EQ(tb.board().record_count(), at_start + 4 * 1000);
    EXPECT_EQ(tb.board().sleeps().size(), 1000u);
    EXPECT_EQ(tb.board().drawn_texts().size(), 1000u);
}

// With the log on stderr, every text given to GraphicsWindowDrawText goes there, whether the
// screen could show it or not; blanks that erase a label do not.
TEST(Board, EveryTextGoesToStderrWhetherDrawnOrNot) {
    struct Case {
        const char* name;
        uint32_t width_px;
        uint32_t height_px;
        size_t drawn; // how many of the texts below the screen shows
    };
    const Case cases[] = {
        {"full_screen", 1024, 768, 3}, // all but the one that starts right of the window
        {"tiny_screen", 200, 30, 2},   // only the first line and the label fit
        {"no_framebuffer", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto options = test::default_options();
        options.with_font = false;
        options.board.fb_width_px = c.width_px;
        options.board.fb_height_px = c.height_px;
        // log_to_stderr is what routes drawn texts to stderr; the log is captured only after the
        // window exists.
        options.board.log_to_stderr = true;
        test::TestBoard tb(options);
        const TWindowHandle window = GraphicsWindowCreate(ConsoleDeviceGetDefault(), 9);
        const CapturedStderr log;
        GraphicsWindowDrawText(window, "Konsole gestartet...", 10, 10);
        GraphicsWindowDrawText(window, "lokale Uhrzeit aktualisiert ...", 10, 30);
        GraphicsWindowDrawText(window, "right of the window", 2000, 10);
        GraphicsWindowDrawText(window, "Save Files: 2 not saved", 1, 1);
        // This 14-blank string erases a label. Screens that fit it still draw it, but it never
        // reaches stderr, so only non-blank drawn texts are counted below.
        GraphicsWindowDrawText(window, std::string(14, ' '), 1, 1);
        EXPECT_EQ(log.text(), "Konsole gestartet...\n"
                              "lokale Uhrzeit aktualisiert ...\n"
                              "right of the window\n"
                              "Save Files: 2 not saved\n");
        size_t drawn_non_blank = 0;
        for (const platform::DrawnText& text : tb.board().drawn_texts()) {
            // find_first_not_of(' ') returns npos for an all-blank text, so such texts add 0 to
            // the count.
            drawn_non_blank += text.text.find_first_not_of(' ') != std::string::npos ? 1 : 0;
        }
        EXPECT_EQ(drawn_non_blank, c.drawn);
    }

    // A test board keeps stderr for the test's own messages.
    test::TestBoard quiet;
    const CapturedStderr log;
    GraphicsWindowDrawText(GraphicsWindowCreate(ConsoleDeviceGetDefault(), 9), "Konsole gestartet...", 10,
                           10);
    EXPECT_EQ(log.text(), "");
}

} // namespace
