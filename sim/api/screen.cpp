/*
 * Prepares the emulated framebuffer's device files and policy file in a box root, then reads back
 * what the box left: saved frames, the device memory and the fb0 and tty0 log lines.
 * screen_prepare writes the policy and also removes earlier frames and device state, so it runs
 * before the box uses the device. Frames come back as ScreenFrame values holding both raw stored
 * pixels and decoded RGB. The three region comparisons all end in screen_region_matches, which
 * reports the first differing pixel and the count.
 */
#include "screen.h"
#include "files.h"

#include "boxctl.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>

#include <png.h>

namespace
{

// The buffer is sized after the format is set to RGB, so a PNG of any stored format decodes to 3
// bytes a pixel, the layout ScreenFrame::colour indexes.
bool readPng(const std::string &path, std::vector<uint8_t> *rgb, uint32_t *width, uint32_t *height)
{
    png_image image{};
    image.version = PNG_IMAGE_VERSION;
    if (!png_image_begin_read_from_file(&image, path.c_str())) return false;
    image.format = PNG_FORMAT_RGB;
    rgb->assign(PNG_IMAGE_SIZE(image), 0);
    if (!png_image_finish_read(&image, nullptr, rgb->data(), 0, nullptr)) {
        png_image_free(&image);
        return false;
    }
    *width = image.width;
    *height = image.height;
    return true;
}

// For example "3 pixels differ, first at (10,2): 0xFF instead of 0x0".
std::string describe(uint32_t x, uint32_t y, uint32_t got, uint32_t want, long count)
{
    char text[160];
    snprintf(text, sizeof text, "%ld pixels differ, first at (%u,%u): 0x%X instead of 0x%X", count,
             x, y, got, want);
    return text;
}

} // namespace

uint32_t ScreenFrame::value(uint32_t x, uint32_t y) const
{
    uint32_t bytes = bytesPerPixel();
    // Rows are lineLength bytes apart, padding included: at 32 bits with lineLength 2880, pixel
    // (1,1) starts at byte 2884.
    size_t at = (size_t)y * lineLength + (size_t)x * bytes;
    // The marker value makes a pixel outside the frame or the stored bytes show up as a difference
    // in comparisons.
    if (x >= width || y >= height || at + bytes > raw.size()) return 0xDEADBEEF;
    uint32_t v = 0;
    if (bytes == 1) v = raw[at];
    // Two- and three-byte pixels are assembled with the first stored byte lowest; four-byte pixels
    // are copied as they lie.
    if (bytes == 2) v = (uint32_t)raw[at] | (uint32_t)raw[at + 1] << 8;
    if (bytes == 3)
        v = (uint32_t)raw[at] | (uint32_t)raw[at + 1] << 8 | (uint32_t)raw[at + 2] << 16;
    if (bytes == 4) memcpy(&v, &raw[at], 4);
    return v;
}

uint32_t ScreenFrame::colour(uint32_t x, uint32_t y) const
{
    // The decoded picture has no line padding, so rows are width * 3 bytes apart, unlike raw.
    size_t at = ((size_t)y * width + x) * 3;
    if (x >= width || y >= height || at + 3 > rgb.size()) return 0xDEADBEEF;
    return (uint32_t)rgb[at] << 16 | (uint32_t)rgb[at + 1] << 8 | rgb[at + 2];
}

bool screen_prepare(const std::string &root, const ScreenPolicy &policy, std::string *error)
{
    const std::string frames = boxctl::path(boxctl::framesDir, root);
    if (!sim_make_dirs(root + "/dev") || !sim_make_dirs(frames)) {
        if (error) *error = "cannot create the device folders in " + root;
        return false;
    }
    // Removing old nodes first means a policy with fb0 or tty0 off leaves no node from an earlier
    // run.
    unlink((root + "/dev/fb0").c_str());
    unlink((root + "/dev/tty0").c_str());
    if (policy.fb0) {
        int fd = open((root + "/dev/fb0").c_str(), O_RDWR | O_CREAT | O_TRUNC, 0644);
        // The device memory is a file of exactly policy.memory bytes, all zero after the
        // truncation.
        if (fd < 0 || ftruncate(fd, (off_t)policy.memory) != 0) {
            if (fd >= 0) close(fd);
            if (error) *error = "cannot create " + root + "/dev/fb0";
            return false;
        }
        close(fd);
    }
    if (policy.tty0 && !sim_write_file(root + "/dev/tty0", "")) {
        if (error) *error = "cannot create " + root + "/dev/tty0";
        return false;
    }
    std::ostringstream conf;
    conf << "initial " << policy.initial << "\n"
         << "mode " << policy.mode << "\n"
         << "pad " << policy.pad << "\n";
    if (policy.smemLen >= 0) conf << "smem_len " << policy.smemLen << "\n";
    for (const auto &f : policy.failures)
        conf << "fail " << f << "\n";
    if (!policy.frames) conf << "frames off\n";
    // Clears the mode and colour map kept between box processes and every frame file, so frame
    // numbering and state start afresh.
    unlink(boxctl::path(boxctl::fbState, root).c_str());
    if (DIR *d = opendir(frames.c_str())) {
        while (dirent *e = readdir(d))
            if (e->d_name[0] != '.') unlink((frames + "/" + e->d_name).c_str());
        closedir(d);
    }
    const std::string confPath = boxctl::path(boxctl::fbConf, root);
    // The policy file is written last, after all device files exist.
    if (!sim_write_file(confPath, conf.str())) {
        if (error) *error = "cannot write " + confPath;
        return false;
    }
    return true;
}

int screen_frame_count(const std::string &root)
{
    int count = 0;
    if (DIR *d = opendir(boxctl::path(boxctl::framesDir, root).c_str())) {
        while (dirent *e = readdir(d)) {
            size_t n = strlen(e->d_name);
            // Only ".png" files are counted, one per frame; a missing frames folder gives 0.
            if (n > 4 && strcmp(e->d_name + n - 4, ".png") == 0) count++;
        }
        closedir(d);
    }
    return count;
}

bool screen_read_frame(const std::string &root, int n, ScreenFrame *frame, std::string *error)
{
    char base[64];
    // Frame 1 gives "frames/0001", to which ".txt", ".raw" and ".png" are added.
    snprintf(base, sizeof base, boxctl::frameFormat, n);
    std::string stem = boxctl::path(base, root);
    std::istringstream info(sim_slurp(stem + ".txt"));
    *frame = ScreenFrame();
    // The text file must hold "width height bits_per_pixel line_length"; without it the frame
    // counts as absent.
    if (!(info >> frame->width >> frame->height >> frame->bitsPerPixel >> frame->lineLength)) {
        if (error) *error = "no frame " + stem;
        return false;
    }
    std::string raw = sim_slurp(stem + ".raw");
    frame->raw.assign(raw.begin(), raw.end());
    uint32_t w = 0, h = 0;
    if (!readPng(stem + ".png", &frame->rgb, &w, &h) || w != frame->width || h != frame->height) {
        if (error) *error = "unreadable picture " + stem + ".png";
        return false;
    }
    // raw must cover every visible line including its padding: lineLength times height bytes.
    if (frame->raw.size() != (size_t)frame->lineLength * frame->height) {
        if (error) *error = "raw bytes of " + stem + " do not fill the visible lines";
        return false;
    }
    return true;
}

std::vector<uint8_t> screen_memory(const std::string &root)
{
    std::string bytes = sim_slurp(root + "/dev/fb0");
    return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

std::vector<std::string> screen_log(const std::string &root)
{
    std::vector<std::string> lines;
    std::istringstream in(sim_slurp(boxctl::path(boxctl::logFile, root)));
    std::string line;
    boxrec::Record r;
    while (std::getline(in, line)) {
        // Lines that do not parse and records of other kinds are skipped; the process id is
        // dropped.
        if (!boxrec::parse(line, &r) || (r.kind != "fb0" && r.kind != "tty0")) continue;
        lines.push_back(r.kind + " " + r.get(boxrec::whatKey));
    }
    return lines;
}

std::vector<std::string> screen_log_matching(const std::string &root, const std::string &start)
{
    std::vector<std::string> found;
    for (const auto &line : screen_log(root))
        if (line.rfind(start, 0) == 0) found.push_back(line);
    return found;
}

std::string screen_region_is(const ScreenFrame &frame, uint32_t x, uint32_t y, uint32_t width,
                             uint32_t height, uint32_t value)
{
    // Builds width * height copies of the value and compares them like any expected list.
    return screen_region_matches(frame, x, y, width, height,
                                 std::vector<uint32_t>((size_t)width * height, value));
}

std::string screen_region_matches(const ScreenFrame &frame, uint32_t x, uint32_t y, uint32_t width,
                                  uint32_t height, const std::vector<uint32_t> &expected)
{
    // The size check comes first, so a wrong-sized list never reaches the pixels; a zero-sized
    // region matches.
    if (expected.size() != (size_t)width * height) return "expected values do not fill the region";
    long count = 0;
    uint32_t fx = 0, fy = 0, got = 0, want = 0;
    for (uint32_t j = 0; j < height; j++) {
        for (uint32_t i = 0; i < width; i++) {
            uint32_t v = frame.value(x + i, y + j), e = expected[(size_t)j * width + i];
            if (v == e) continue;
            // Every mismatch is counted, but only the first in row order, top to bottom and left
            // to right, is described.
            if (count++ == 0) fx = x + i, fy = y + j, got = v, want = e;
        }
    }
    return count ? describe(fx, fy, got, want, count) : std::string();
}

std::string screen_regions_equal(const ScreenFrame &a, uint32_t ax, uint32_t ay,
                                 const ScreenFrame &b, uint32_t bx, uint32_t by, uint32_t width,
                                 uint32_t height)
{
    // b's pixels are copied out row by row so that a can be checked against them as an expected
    // list.
    std::vector<uint32_t> values;
    values.reserve((size_t)width * height);
    for (uint32_t j = 0; j < height; j++)
        for (uint32_t i = 0; i < width; i++)
            values.push_back(b.value(bx + i, by + j));
    return screen_region_matches(a, ax, ay, width, height, values);
}
