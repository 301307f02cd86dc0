// The framebuffer console and its full-screen graphics window.
#include "platform/display.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <iostream>
#include <numeric>

#include "platform/board.h"
#include "platform/board_impl.h"

struct ConsoleDevice {
    int unused = 0;
};

namespace platform {

namespace {

// The store's pitch: the width rounded up to whole cache lines of 16 pixels, plus one line.
// With a pitch of a power of two (4096 bytes for 1024 pixels) the rows of a character cell,
// one below the other, would all fall into the same few cache sets and push one another out.
uint32_t pitch_for(uint32_t width_px) {
    return width_px == 0 ? 0 : (width_px + 15) / 16 * 16 + 16;
}

// Copies count pixels; beside a scroll that is a column or none, which is done without a
// library call.
void copy_few(const uint32_t* from, uint32_t count, uint32_t* to) {
    if (count == 1) {
        to[0] = from[0];
    } else if (count > 1) {
        std::copy_n(from, count, to);
    }
}

// True when count pixels at a and b are equal, compared without a library call.
bool same_few(const uint32_t* a, uint32_t count, const uint32_t* b) {
    uint32_t differences = 0;
    for (uint32_t i = 0; i < count; ++i) {
        differences |= a[i] ^ b[i];
    }
    return differences == 0;
}

} // namespace

Display::Display(uint32_t width_px, uint32_t height_px)
    : width_px_(width_px > 0 && height_px > 0 ? width_px : 0),
      height_px_(width_px > 0 && height_px > 0 ? height_px : 0), pitch_(pitch_for(width_px_)),
      store_(static_cast<size_t>(pitch_) * height_px_, 0xFF000000), row_slot_(height_px_),
      slot_fill_(height_px_, 0xFF000000) {
    std::iota(row_slot_.begin(), row_slot_.end(), 0u);
}

TWindowHandle Display::create_window() {
    std::lock_guard lock(lock_);
    if (!has_framebuffer() || window_created_) {
        return INVALID_HANDLE_VALUE;
    }
    window_created_ = true;
    back_colour_ = kDefaultBackColour;
    fore_colour_ = kDefaultForeColour;
    fill_all(back_colour_);
    changed();
    return kWindowHandle;
}

bool Display::valid(TWindowHandle handle) const {
    return handle == kWindowHandle && window_created_;
}

void Display::fill_all(uint32_t colour) {
    std::fill(store_.begin(), store_.end(), colour);
    std::fill(slot_fill_.begin(), slot_fill_.end(), colour);
}

void Display::mark_mixed(uint64_t top, uint64_t bottom) {
    const Rows line_at = row_table();
    for (uint64_t y = top; y < bottom; ++y) {
        line_at.fill(y) = kMixed;
    }
}

void Display::copy_rows_into(uint32_t* out) const {
    for (uint32_t y = 0; y < height_px_; ++y) {
        std::memcpy(out + static_cast<size_t>(y) * width_px_, row(y), width_px_ * sizeof(uint32_t));
    }
}

// Fills rows [top, bottom) from column x, columns pixels each. A long span leaves alone a row
// whose slot is all of the colour already (a scroll's fills meet such rows again and again); of
// the others only the first is filled, and each row after it is a copy of that one, which the
// library's copy does in wide strides. A short span (a terminal cell is 13 pixels wide) is
// written whatever the row held, four pixels at a time, the last four overlapping those before
// when columns is no multiple of 4, which saves the library fill's set-up on every row.
void Display::fill_rows(uint64_t top, uint64_t bottom, uint64_t x, uint64_t columns, uint32_t colour) {
    const Rows line_at = row_table();
    if (columns > 64) {
        const uint64_t fill_after = x == 0 && columns == width_px_ ? colour : kMixed;
        const uint32_t* first = nullptr;
        for (uint64_t y = top; y < bottom; ++y) {
            uint64_t& fill = line_at.fill(y);
            if (fill == colour) {
                continue;
            }
            fill = fill_after;
            uint32_t* line = line_at(y) + x;
            if (first == nullptr) {
                std::fill_n(line, columns, colour);
                first = line;
            } else {
                std::memcpy(line, first, columns * sizeof(uint32_t));
            }
        }
        return;
    }
    if (columns < 4) {
        for (uint64_t y = top; y < bottom; ++y) {
            line_at.fill(y) = kMixed;
            std::fill_n(line_at(y) + x, columns, colour);
        }
        return;
    }
    const std::array<uint32_t, 4> four{colour, colour, colour, colour};
    const uint64_t last = columns - 4; // where the last four start
    if (columns <= 16) {
        // Four stores a row, at fixed places worked out once (those past the last four moved
        // back onto it), with no loop within the row.
        const uint64_t second = std::min<uint64_t>(4, last);
        const uint64_t third = std::min<uint64_t>(8, last);
        for (uint64_t y = top; y < bottom; ++y) {
            line_at.fill(y) = kMixed;
            uint32_t* line = line_at(y) + x;
            std::memcpy(line, four.data(), sizeof four);
            std::memcpy(line + second, four.data(), sizeof four);
            std::memcpy(line + third, four.data(), sizeof four);
            std::memcpy(line + last, four.data(), sizeof four);
        }
        return;
    }
    for (uint64_t y = top; y < bottom; ++y) {
        line_at.fill(y) = kMixed;
        uint32_t* line = line_at(y) + x;
        for (uint64_t c = 0; c < last; c += 4) {
            std::memcpy(line + c, four.data(), sizeof four);
        }
        std::memcpy(line + last, four.data(), sizeof four);
    }
}

// Fills the part of the source rectangle (src_x, src_y, columns x rows) that the destination
// rectangle of the same size at (dst_x, dst_y) does not cover: the source rows above and below
// the destination whole, and on the rows both share, the columns left and right of it.
void Display::fill_uncovered(uint32_t src_x, uint32_t src_y, uint32_t dst_x, uint32_t dst_y, uint32_t columns,
                             uint32_t rows, uint32_t colour) {
    const uint64_t src_bottom = static_cast<uint64_t>(src_y) + rows; // one past the last row
    const uint64_t shared_top = std::max(src_y, dst_y);
    const uint64_t shared_bottom = std::min(src_bottom, static_cast<uint64_t>(dst_y) + rows);
    if (shared_top >= shared_bottom) {
        fill_rows(src_y, src_bottom, src_x, columns, colour); // no row shared
        return;
    }
    fill_rows(src_y, shared_top, src_x, columns, colour);
    fill_rows(shared_bottom, src_bottom, src_x, columns, colour);

    // On the shared rows: the source columns left of the destination, then right of it. When
    // the two do not overlap at all, one of these is the whole source row.
    const uint64_t src_right = static_cast<uint64_t>(src_x) + columns; // one past the last column
    const uint64_t left_end = std::min<uint64_t>(src_right, dst_x);
    const uint64_t right_start = std::max<uint64_t>(src_x, static_cast<uint64_t>(dst_x) + columns);
    if (left_end > src_x) {
        fill_rows(shared_top, shared_bottom, src_x, left_end - src_x, colour);
    }
    if (src_right > right_start) {
        fill_rows(shared_top, shared_bottom, right_start, src_right - right_start, colour);
    }
}

// Copies the rectangle pixel row by pixel row, taking the rows in the order that never reads a
// row already overwritten (within a row, as memmove).
void Display::copy_rows(uint32_t src_x, uint32_t src_y, uint32_t dst_x, uint32_t dst_y, uint32_t columns,
                        uint32_t rows) {
    mark_mixed(dst_y, static_cast<uint64_t>(dst_y) + rows);
    const size_t row_bytes = columns * sizeof(uint32_t);
    if (dst_y <= src_y) {
        for (uint32_t r = 0; r < rows; ++r) {
            std::memmove(row(dst_y + r) + dst_x, row(src_y + r) + src_x, row_bytes);
        }
    } else {
        for (uint32_t r = rows; r-- > 0;) {
            std::memmove(row(dst_y + r) + dst_x, row(src_y + r) + src_x, row_bytes);
        }
    }
}

// A move straight up or down of (nearly) whole rows, source and destination overlapping (a
// scroll): the rows are handed on to their new places in the row table, instead of copying
// each pixel. The rows the destination overwrites take the places of the source rows it
// leaves uncovered; those get their old pixels back (fill colour 0) or are filled later with
// the rest of the uncovered part. The pixels left and right of the rectangle, which must not
// move, are kept aside and put back. False, and nothing done, when the move is not of that
// kind or copying would cost less.
bool Display::hand_on_rows(uint32_t x, uint32_t src_y, uint32_t dst_y, uint32_t columns, uint32_t rows,
                           uint32_t fill_colour) {
    const uint32_t distance = src_y > dst_y ? src_y - dst_y : dst_y - src_y;
    const uint32_t beside_columns = width_px_ - columns;
    if (distance == 0 || distance >= rows || beside_columns * 8 > columns) {
        return false;
    }
    const uint32_t top = std::min(src_y, dst_y);
    const uint32_t span = rows + distance; // the rows the move touches
    const uint32_t right = x + columns;

    beside_.resize(static_cast<size_t>(span) * beside_columns);
    for (uint32_t r = 0; r < span; ++r) {
        const uint32_t* line = row(top + r);
        uint32_t* kept = beside_.data() + static_cast<size_t>(r) * beside_columns;
        copy_few(line, x, kept);
        copy_few(line + right, width_px_ - right, kept + x);
    }

    const auto first = row_slot_.begin() + top;
    const uint32_t rotation = dst_y < src_y ? distance : span - distance;
    std::rotate(first, first + rotation, first + span);

    // The source rows left uncovered: below the destination when it moved up, above it when
    // it moved down. Their old pixels now lie distance rows above or below.
    const uint32_t uncovered_top = dst_y < src_y ? dst_y + rows : src_y;
    if (fill_colour == 0) {
        mark_mixed(uncovered_top, uncovered_top + distance);
        for (uint32_t y = uncovered_top; y < uncovered_top + distance; ++y) {
            const uint32_t old_place = dst_y < src_y ? y - distance : y + distance;
            std::memcpy(row(y) + x, row(old_place) + x, columns * sizeof(uint32_t));
        }
    }

    // The kept pixels go back; a row that holds them already is not written (beside a scroll
    // they are mostly the background that the row has anyway).
    const Rows line_at = row_table();
    for (uint32_t r = 0; r < span; ++r) {
        uint32_t* line = line_at(top + r);
        const uint32_t* kept = beside_.data() + static_cast<size_t>(r) * beside_columns;
        if (!same_few(kept, x, line) || !same_few(kept + x, width_px_ - right, line + right)) {
            line_at.fill(top + r) = kMixed;
            copy_few(kept, x, line);
            copy_few(kept + x, width_px_ - right, line + right);
        }
    }
    return true;
}

uint32_t Display::draw_block(TWindowHandle handle, uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2,
                             uint32_t colour) {
    std::lock_guard lock(lock_);
    if (!valid(handle)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (x1 >= width_px_ || x2 >= width_px_ || y1 >= height_px_ || y2 >= height_px_ || x1 > x2 || y1 > y2) {
        return ERROR_INVALID_PARAMETER;
    }
    fill_rows(y1, static_cast<uint64_t>(y2) + 1, x1, static_cast<uint64_t>(x2) - x1 + 1, colour);
    changed();
    return ERROR_SUCCESS;
}

uint32_t Display::draw_image(TWindowHandle handle, uint32_t x, uint32_t y, const uint32_t* image,
                             uint32_t width, uint32_t height) {
    std::lock_guard lock(lock_);
    if (!valid(handle) || image == nullptr) {
        return ERROR_INVALID_PARAMETER;
    }
    if (x >= width_px_ || y >= height_px_ || width == 0 || height == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    const uint32_t columns = std::min(width, width_px_ - x);
    const uint32_t rows = std::min(height, height_px_ - y);
    const Rows line_at = row_table();
    if (columns >= 4 && columns <= 16) {
        // A glyph's rows: four loads and four stores of four pixels each, the last four
        // overlapping those before, at places worked out once.
        const uint32_t last = columns - 4;
        const uint32_t second = std::min<uint32_t>(4, last);
        const uint32_t third = std::min<uint32_t>(8, last);
        for (uint32_t r = 0; r < rows; ++r) {
            const uint32_t* from = image + static_cast<size_t>(r) * width;
            line_at.fill(y + r) = kMixed;
            uint32_t* to = line_at(y + r) + x;
            std::array<uint32_t, 16> part{};
            std::memcpy(part.data(), from, 4 * sizeof(uint32_t));
            std::memcpy(part.data() + 4, from + second, 4 * sizeof(uint32_t));
            std::memcpy(part.data() + 8, from + third, 4 * sizeof(uint32_t));
            std::memcpy(part.data() + 12, from + last, 4 * sizeof(uint32_t));
            std::memcpy(to, part.data(), 4 * sizeof(uint32_t));
            std::memcpy(to + second, part.data() + 4, 4 * sizeof(uint32_t));
            std::memcpy(to + third, part.data() + 8, 4 * sizeof(uint32_t));
            std::memcpy(to + last, part.data() + 12, 4 * sizeof(uint32_t));
        }
    } else {
        for (uint32_t r = 0; r < rows; ++r) {
            line_at.fill(y + r) = kMixed;
            std::memcpy(line_at(y + r) + x, image + static_cast<size_t>(r) * width,
                        columns * sizeof(uint32_t));
        }
    }
    changed();
    return ERROR_SUCCESS;
}

uint32_t Display::move_image(TWindowHandle handle, uint32_t src_x, uint32_t src_y, uint32_t dst_x,
                             uint32_t dst_y, uint32_t width, uint32_t height, uint32_t fill_colour) {
    std::lock_guard lock(lock_);
    if (!valid(handle)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (src_x >= width_px_ || src_y >= height_px_ || dst_x >= width_px_ || dst_y >= height_px_ ||
        width == 0 || height == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    // Only what lies inside the window on both sides moves.
    const uint32_t columns = std::min({width, width_px_ - src_x, width_px_ - dst_x});
    const uint32_t rows = std::min({height, height_px_ - src_y, height_px_ - dst_y});
    if (dst_x != src_x || !hand_on_rows(src_x, src_y, dst_y, columns, rows, fill_colour)) {
        copy_rows(src_x, src_y, dst_x, dst_y, columns, rows);
    }
    if (fill_colour != 0) {
        fill_uncovered(src_x, src_y, dst_x, dst_y, columns, rows, fill_colour);
    }
    changed();
    return ERROR_SUCCESS;
}

uint32_t Display::get_image(TWindowHandle handle, uint32_t x, uint32_t y, uint32_t* buffer, uint32_t width,
                            uint32_t height) {
    std::lock_guard lock(lock_);
    if (!valid(handle) || buffer == nullptr || width == 0 || height == 0) {
        return ERROR_INVALID_PARAMETER;
    }
    if (x >= width_px_ || y >= height_px_) {
        return ERROR_SUCCESS; // nothing of the rectangle lies inside
    }
    const uint32_t columns = std::min(width, width_px_ - x);
    const uint32_t rows = std::min(height, height_px_ - y);
    for (uint32_t r = 0; r < rows; ++r) {
        std::memcpy(buffer + static_cast<size_t>(r) * width, row(y + r) + x, columns * sizeof(uint32_t));
    }
    return ERROR_SUCCESS;
}

uint32_t Display::draw_text(TWindowHandle handle, const std::string& text, uint32_t x, uint32_t y,
                            bool& drew) {
    drew = false;
    std::lock_guard lock(lock_);
    if (!valid(handle)) {
        return ERROR_INVALID_PARAMETER;
    }
    if (x >= width_px_ || y >= height_px_ || height_px_ - y < kConsoleFontHeight) {
        return ERROR_INVALID_PARAMETER;
    }
    mark_mixed(y, static_cast<uint64_t>(y) + kConsoleFontHeight);
    for (size_t i = 0; i < text.size(); ++i) {
        const uint64_t cell_x = x + static_cast<uint64_t>(i) * kConsoleFontWidth;
        if (cell_x >= width_px_) {
            break; // cut at the right edge
        }
        const auto& glyph = kConsoleFont[static_cast<uint8_t>(text[i])];
        const uint32_t columns =
            std::min<uint32_t>(kConsoleFontWidth, width_px_ - static_cast<uint32_t>(cell_x));
        for (uint32_t r = 0; r < kConsoleFontHeight; ++r) {
            uint32_t* line = row(y + r) + cell_x;
            for (uint32_t c = 0; c < columns; ++c) {
                line[c] = (glyph[r] & (0x80u >> c)) != 0 ? fore_colour_ : back_colour_;
            }
        }
    }
    changed();
    drew = true;
    return ERROR_SUCCESS;
}

uint32_t Display::set_backcolor(TWindowHandle handle, uint32_t colour) {
    std::lock_guard lock(lock_);
    if (!valid(handle)) {
        return ERROR_INVALID_PARAMETER;
    }
    back_colour_ = colour;
    return ERROR_SUCCESS;
}

uint32_t Display::clear(TWindowHandle handle) {
    std::lock_guard lock(lock_);
    if (!valid(handle)) {
        return ERROR_INVALID_PARAMETER;
    }
    fill_all(back_colour_);
    changed();
    return ERROR_SUCCESS;
}

uint32_t Display::back_colour() const {
    std::lock_guard lock(lock_);
    return back_colour_;
}

uint32_t Display::fore_colour() const {
    std::lock_guard lock(lock_);
    return fore_colour_;
}

uint32_t Display::pixel(uint32_t x, uint32_t y) const {
    std::lock_guard lock(lock_);
    if (x >= width_px_ || y >= height_px_) {
        return 0;
    }
    return row(y)[x];
}

std::vector<uint32_t> Display::copy() const {
    std::lock_guard lock(lock_);
    std::vector<uint32_t> out(static_cast<size_t>(width_px_) * height_px_);
    copy_rows_into(out.data());
    return out;
}

bool Display::copy_if_changed(std::vector<uint32_t>& out, uint64_t& seen) const {
    if (changes_.load(std::memory_order_acquire) == seen) {
        return false;
    }
    std::lock_guard lock(lock_);
    out.resize(static_cast<size_t>(width_px_) * height_px_);
    copy_rows_into(out.data());
    seen = changes_.load(std::memory_order_relaxed);
    return true;
}

} // namespace platform

namespace {

ConsoleDevice g_console;

platform::Display& display() {
    return *platform::Board::current().impl().display;
}

bool format_ok(uint32_t format) {
    return format == COLOR_FORMAT_ARGB32 || format == COLOR_FORMAT_DEFAULT;
}

} // namespace

PConsoleDevice ConsoleDeviceGetDefault() {
    return &g_console;
}

TWindowHandle GraphicsWindowCreate(PConsoleDevice console, uint32_t position) {
    if (console == nullptr || position != CONSOLE_POSITION_FULLSCREEN) {
        return INVALID_HANDLE_VALUE;
    }
    return display().create_window();
}

uint32_t GraphicsWindowDrawBlock(TWindowHandle handle, uint32_t x1, uint32_t y1, uint32_t x2, uint32_t y2,
                                 uint32_t colour) {
    return display().draw_block(handle, x1, y1, x2, y2, colour);
}

uint32_t GraphicsWindowDrawImage(TWindowHandle handle, uint32_t x, uint32_t y, const void* image,
                                 uint32_t width, uint32_t height, uint32_t format) {
    if (!format_ok(format)) {
        return ERROR_INVALID_PARAMETER;
    }
    return display().draw_image(handle, x, y, static_cast<const uint32_t*>(image), width, height);
}

uint32_t GraphicsWindowMoveImage(TWindowHandle handle, uint32_t src_x, uint32_t src_y, uint32_t dst_x,
                                 uint32_t dst_y, uint32_t width, uint32_t height, uint32_t fill_colour) {
    return display().move_image(handle, src_x, src_y, dst_x, dst_y, width, height, fill_colour);
}

uint32_t GraphicsWindowGetImage(TWindowHandle handle, uint32_t x, uint32_t y, void* buffer, uint32_t width,
                                uint32_t height, uint32_t format) {
    if (!format_ok(format)) {
        return ERROR_INVALID_PARAMETER;
    }
    return display().get_image(handle, x, y, static_cast<uint32_t*>(buffer), width, height);
}

uint32_t GraphicsWindowDrawText(TWindowHandle handle, const std::string& text, uint32_t x, uint32_t y) {
    platform::Board& board = platform::Board::current();
    bool drew = false;
    const uint32_t result = board.impl().display->draw_text(handle, text, x, y, drew);
    if (drew && board.options().keep_records) {
        platform::Board::Impl& impl = board.impl();
        std::lock_guard lock(impl.records_mutex);
        impl.drawn_texts.push_back(platform::DrawnText{text, x, y});
    }
    // On stderr also a text that the screen cannot show (no framebuffer, outside the window,
    // below its bottom edge); blanks that erase a label have nothing to read.
    const bool blanks_only = text.find_first_not_of(' ') == std::string::npos;
    if (board.options().log_to_stderr && !blanks_only) {
        std::cerr << text + "\n" << std::flush;
    }
    return result;
}

void platform::log_line_to_stderr(const std::string& text) {
    if (platform::Board::current().options().log_to_stderr) {
        std::cerr << text + "\n" << std::flush;
    }
}

uint32_t GraphicsWindowSetBackcolor(TWindowHandle handle, uint32_t colour) {
    return display().set_backcolor(handle, colour);
}

uint32_t GraphicsWindowClear(TWindowHandle handle) {
    return display().clear(handle);
}

uint32_t FramebufferGetPhysical(uint32_t& width, uint32_t& height) {
    const platform::Display& screen = display();
    width = screen.width_px();
    height = screen.height_px();
    return screen.has_framebuffer() ? ERROR_SUCCESS : ERROR_NOT_FOUND;
}
