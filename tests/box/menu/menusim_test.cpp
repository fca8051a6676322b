// The real menu program in a simulated box: what it highlights first, how
// it answers the remote control, when it ends by itself, what it writes.
#include "bootinit/paths.h"
#include "menubox.h"

#include <gtest/gtest.h>

#include <sys/mount.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>

namespace
{

// The box's clock counts nanoseconds.
constexpr int64_t second = 1000000000;
constexpr int64_t tenth = second / 10;

RemoteDevice device(const std::string &name, std::vector<RemoteRecord> records = {})
{
    RemoteDevice d;
    d.name = name;
    d.records = records;
    d.syncReports = false; // exactly the records given
    return d;
}

// Turns a key list such as "down,ok" into records from start seconds on; a list it cannot turn
// into records fails the test.
std::vector<RemoteRecord> keyRecords(const std::string &keys, double start = 0.5)
{
    std::vector<RemoteRecord> records;
    EXPECT_TRUE(remote_key_records(keys, start, 0.4, &records)) << keys;
    return records;
}

// Each key ends with a comma, so repeat("down", 2) + "ok" is "down,down,ok".
std::string repeat(const std::string &key, int times)
{
    std::string list;
    for (int i = 0; i < times; i++)
        list += key + ",";
    return list;
}

// image0 up to image(count - 1); a count of 0 gives no names, which leaves Flash alone.
std::vector<std::string> numbered(int count)
{
    std::vector<std::string> names;
    for (int i = 0; i < count; i++)
        names.push_back("image" + std::to_string(i));
    return names;
}

// ---------------------------------------------------------------------------
// Pre-selection: OK at once writes the entry highlighted first.

struct PreCase {
    const char *what;
    std::function<void(MenuBox &)> setup;
    // The entry expected to be written, from the menu's entries.
    std::function<std::string(const std::vector<std::string> &)> expect;
    // OK alone by default, so the entry that is written is the one pre-selected.
    const char *keys = "ok";
};

void PrintTo(const PreCase &c, std::ostream *os)
{
    *os << c.what;
}

class PreSelection : public ::testing::TestWithParam<PreCase>
{
};

TEST_P(PreSelection, OkAtOnceWritesTheEntryHighlightedFirst)
{
    MenuBox box;
    GetParam().setup(box);
    box.keys(GetParam().keys);
    BoxResult run = box.run();
    EXPECT_EQ(run.exitCode(), 0);
    // The expectation takes the entries as listed, since cases such as the tenth entry depend on
    // the listing order.
    EXPECT_EQ(box.selection(), GetParam().expect(box.entries()));
}

auto named(const std::string &name)
{
    return [name](const std::vector<std::string> &) { return name; };
}

auto entry(size_t index)
{
    // e.at throws when the menu lists fewer entries than the index needs, and that fails the case.
    return [index](const std::vector<std::string> &e) { return e.at(index); };
}

void abc(MenuBox &box, const std::string &selection)
{
    box.images({"a", "b", "c"});
    box.file(MenuBox::selectionPath, selection);
}

// The 99-bytes case writes 99 bytes and a line feed, 100 bytes in all, and is matched; the
// 100-bytes case writes 100 bytes with no line feed and is expected not to match.
const std::string name99(99, 'n'), name100(100, 'n');

// Taken together, the cases expect this: the first line is compared byte for byte up to its line
// feed, so a CR, a trailing blank or a change of case gives no match; an empty line or no file
// leaves Flash; only the first ten entries can be pre-selected; hidden and symlinked directories
// count, and plain files do not.
INSTANTIATE_TEST_SUITE_P(
    Menu, PreSelection,
    ::testing::Values(
        PreCase{"line-feed", [](MenuBox &b) { abc(b, "b\n"); }, named("b")},
        PreCase{"no line-feed", [](MenuBox &b) { abc(b, "b"); }, named("b")},
        PreCase{"CR-LF keeps the CR", [](MenuBox &b) { abc(b, "b\r\n"); }, named("Flash")},
        PreCase{"trailing blank", [](MenuBox &b) { abc(b, "b "); }, named("Flash")},
        PreCase{"two lines", [](MenuBox &b) { abc(b, "c\nb\n"); }, named("c")},
        PreCase{"empty file", [](MenuBox &b) { abc(b, ""); }, named("Flash")},
        PreCase{"empty first line", [](MenuBox &b) { abc(b, "\nb\n"); }, named("Flash")},
        PreCase{"no selection file",
                [](MenuBox &b) {
                    b.images({"a", "b"});
                },
                named("Flash")},
        PreCase{"upper case differs", [](MenuBox &b) { abc(b, "B"); }, named("Flash")},
        PreCase{"99 bytes",
                [](MenuBox &b) {
                    b.images({name99});
                    b.file(MenuBox::selectionPath, name99 + "\n");
                },
                named(name99)},
        PreCase{"100 bytes",
                [](MenuBox &b) {
                    b.images({name100});
                    b.file(MenuBox::selectionPath, name100);
                },
                named("Flash")},
        PreCase{"the tenth entry",
                [](MenuBox &b) {
                    b.images(numbered(11));
                    // entries()[9] is the tenth entry in the box's own listing order, which is row
                    // 9 of the ten rows.
                    b.file(MenuBox::selectionPath, b.entries()[9]);
                },
                entry(9)},
        PreCase{"beyond the tenth entry",
                [](MenuBox &b) {
                    b.images(numbered(11));
                    // The eleventh entry lies past the ten rows and is expected to leave Flash
                    // highlighted.
                    b.file(MenuBox::selectionPath, b.entries()[10]);
                },
                named("Flash")},
        // "Flash" names the directory's entry, so down goes to the entry after it.
        PreCase{"a directory named Flash", [](MenuBox &b) { abc(b, "Flash"), b.images({"Flash"}); },
                [](const std::vector<std::string> &e) {
                    // The search starts after the built-in first entry; the modulo wraps to Flash
                    // when the directory is listed last.
                    size_t dir = std::find(e.begin() + 1, e.end(), "Flash") - e.begin();
                    return e.at((dir + 1) % e.size());
                },
                "down,ok"},
        PreCase{"dot directory",
                [](MenuBox &b) {
                    b.images({".hidden", "a"});
                    b.file(MenuBox::selectionPath, ".hidden");
                },
                named(".hidden")},
        PreCase{"symlink to a directory",
                [](MenuBox &b) {
                    b.images({"real"});
                    // The link's target is relative, so it resolves inside the store; entries
                    // lists it because stat follows the link.
                    EXPECT_EQ(symlink("real", b.host(std::string(paths::store) + "link").c_str()),
                              0);
                    b.file(MenuBox::selectionPath, "link");
                },
                named("link")},
        // The selection file holds one line: such names are left out, and
        // the rows and the pre-selection count only the entries listed.
        PreCase{"names with a line end are never offered",
                [](MenuBox &b) {
                    // Both names are left out, so Flash is the only entry and down wraps back to
                    // it.
                    b.images({"a\nb", "img\n"});
                },
                named("Flash"), "down,ok"},
        PreCase{"names with a line end take no row",
                [](MenuBox &b) {
                    std::vector<std::string> names;
                    for (const std::string &n : numbered(10))
                        names.push_back(n + "\nx");
                    // x is the eleventh directory made but the only one listed, so it is entry 1
                    // and lies within the ten rows.
                    names.push_back("x");
                    b.images(names);
                    b.file(MenuBox::selectionPath, "x");
                },
                named("x")},
        PreCase{"files are no entries",
                [](MenuBox &b) {
                    b.images({"a"});
                    // A plain file in the store is still not offered, even when the selection file
                    // names it.
                    b.file(std::string(paths::store) + "afile", "x");
                    b.file(MenuBox::selectionPath, "afile");
                },
                named("Flash")}),
    [](const ::testing::TestParamInfo<PreCase> &info) {
        return "case" + std::to_string(info.index);
    });

TEST(Listing, EntriesComeInDirectoryListingOrderNotSorted)
{
    MenuBox box;
    box.images({"m", "c", "x", "a", "k", "b"});
    // A plain file, which is left out, so there are seven entries: Flash and the six directories.
    box.file(std::string(paths::store) + "notes.txt", "not an image");
    std::vector<std::string> e = box.entries();
    ASSERT_EQ(e.size(), 7u);
    std::vector<std::string> sorted(e.begin() + 1, e.end());
    std::sort(sorted.begin(), sorted.end());
    // Only meaningful when the listing is not sorted itself.
    ASSERT_NE(std::vector<std::string>(e.begin() + 1, e.end()), sorted);
    // k is the first position where the listing and the sorted order differ; with e = Flash, m, c,
    // ... and sorted = a, b, ..., k is 1, and k downs must select e[k].
    size_t k = 1;
    while (k < e.size() && e[k] == sorted[k - 1])
        k++;
    ASSERT_LT(k, e.size());
    box.keys(repeat("down", (int)k) + "ok");
    EXPECT_EQ(box.run().exitCode(), 0);
    EXPECT_EQ(box.selection(), e[k]);
}

// ---------------------------------------------------------------------------
// Keys: which entry the records of one remote control end on.

struct KeyCase {
    const char *what;
    int images;
    std::vector<RemoteRecord> records;
    int index;     // entry written when the device hands out exactly these records
    int syncIndex; // entry written when it ends each one with an EV_SYN report, as evdev does
};

void PrintTo(const KeyCase &c, std::ostream *os)
{
    *os << c.what;
}

class Keys : public ::testing::TestWithParam<KeyCase>
{
};

TEST_P(Keys, RecordsMoveTheHighlight)
{
    for (bool sync : {false, true}) {
        SCOPED_TRACE(sync ? "each record followed by EV_SYN" : "exactly the records given");
        MenuBox box;
        box.images(numbered(GetParam().images));
        RemoteDevice dev = device("dreambox remote control", GetParam().records);
        // With sync on, each record is followed by an EV_SYN report, and syncIndex is then the
        // entry expected.
        dev.syncReports = sync;
        box.remote(0, dev);
        BoxResult run = box.run();
        EXPECT_EQ(run.exitCode(), 0);
        EXPECT_EQ(box.selection(),
                  box.entries().at(sync ? GetParam().syncIndex : GetParam().index));
    }
}

std::vector<RemoteRecord> join(std::vector<RemoteRecord> a, const std::vector<RemoteRecord> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// images counts store directories, so there are images + 1 entries with Flash at index 0, and 0
// images leaves Flash alone, where up and down stay. A second press with no release between is
// expected to move without sync and not with it, short reads are ignored, and a record of another
// type moves by its code.
INSTANTIATE_TEST_SUITE_P(
    Menu, Keys,
    ::testing::Values(
        KeyCase{"one entry: up stays", 0, keyRecords("up,ok"), 0, 0},
        KeyCase{"one entry: down stays", 0, keyRecords("down,ok"), 0, 0},
        KeyCase{"three entries: up wraps to the last", 2, keyRecords("up,ok"), 2, 2},
        KeyCase{"three entries: down twice", 2, keyRecords("down,down,ok"), 2, 2},
        KeyCase{"three entries: down three times wraps", 2, keyRecords("down,down,down,ok"), 0, 0},
        KeyCase{"twelve entries: up wraps to row 9", 11, keyRecords("up,ok"), 9, 9},
        KeyCase{"twelve entries: down nine times", 11, keyRecords(repeat("down", 9) + "ok"), 9, 9},
        KeyCase{"twelve entries: down on row 9 wraps", 11, keyRecords(repeat("down", 10) + "ok"), 0,
                0},
        KeyCase{"OK at once", 2, keyRecords("ok"), 0, 0},
        KeyCase{"keys that do not move", 2,
                keyRecords("1,0,left,right,red,green,yellow,blue,exit,menu,help,mute,power,"
                           "volumeup,volumedown,esc,code30,ok"),
                0, 0},
        // A held key moves once while nothing but its repeats arrive; the
        // report evdev sends after each record is a value-0 record, so on a
        // real kernel every repeat of a held key moves again.
        KeyCase{"held key: auto-repeat dropped until a value 0",
                5,
                {remote_record(0.5, 108, 1), remote_record(0.6, 108, 2), remote_record(0.7, 108, 2),
                 remote_record(0.8, 108, 2), remote_record(0.9, 108, 0),
                 remote_record(1.0, 352, 1)},
                1,
                4},
        KeyCase{"held key from a key list", 5, keyRecords("down*3,ok"), 1, 4},
        KeyCase{
            "press, press without release",
            2,
            {remote_record(0.5, 108, 1), remote_record(0.6, 108, 1), remote_record(1.0, 352, 1)},
            1,
            2},
        KeyCase{"press, release, press",
                2,
                {remote_record(0.5, 108, 1), remote_record(0.6, 108, 0), remote_record(0.7, 108, 1),
                 remote_record(1.0, 352, 1)},
                2,
                2},
        KeyCase{"a zero record of another type ends the hold",
                2,
                {remote_record(0.5, 108, 1), remote_record(0.6, 0, 0, 0),
                 remote_record(0.7, 108, 2), remote_record(1.0, 352, 1)},
                2,
                2},
        KeyCase{"another type with a value counts by its code",
                2,
                {remote_record(0.5, 108, 1, 4), remote_record(1.0, 352, 1, 4)},
                1,
                1},
        KeyCase{"short reads are no records", 2,
                join({remote_short_read(0.5, 8), remote_short_read(0.6, 15)},
                     keyRecords("down,ok", 0.7)),
                1, 1},
        // ESC leaves rcCode as the poll before set it: the down's own code
        // when ESC comes straight after it, no key after the down's report.
        KeyCase{"an unlisted key keeps the last code: down, then ESC moves again",
                3,
                {remote_record(0.5, 108, 1), remote_record(0.5, 1, 1), remote_record(1.0, 352, 1)},
                2,
                1}),
    [](const ::testing::TestParamInfo<KeyCase> &info) {
        return "case" + std::to_string(info.index);
    });

// ---------------------------------------------------------------------------
// Remote-control discovery: which devices are used, what the console says.

struct DeviceCase {
    const char *what;
    std::function<void(MenuBox &)> setup;
    const char *stdoutHas;   // text standard output holds (may be empty)
    bool found;              // a remote control was found
    int index;               // entry written
    std::vector<int> unused; // devices never opened
};

void PrintTo(const DeviceCase &c, std::ostream *os)
{
    *os << c.what;
}

class Devices : public ::testing::TestWithParam<DeviceCase>
{
};

TEST_P(Devices, DiscoveryAndConsole)
{
    const DeviceCase &c = GetParam();
    MenuBox box;
    box.images({"a", "b", "c"});
    c.setup(box);
    BoxResult run = box.run();
    EXPECT_EQ(run.exitCode(), 0);
    // An empty stdoutHas is found at position 0, so such cases check nothing here.
    EXPECT_NE(run.console.find(c.stdoutHas), std::string::npos) << run.console;
    // found must be true exactly when the message is absent.
    EXPECT_EQ(run.console.find("couldnt find usable input device!!!\n") == std::string::npos,
              c.found)
        << run.console;
    EXPECT_EQ(box.selection(), box.entries().at(c.index));
    // No logged remote event may name a device listed in unused.
    for (const RemoteEvent &e : box.remoteLog())
        for (int unused : c.unused)
            EXPECT_NE(e.device, unused) << e.what;
}

const std::string remoteName = "dreambox remote control";

// As the cases expect it, the name test is a case-sensitive search for the text anywhere in the
// name: 114 x's and the 14-character text make 128 characters and are found, while 115 make 129
// and are not. The scan stops at the first missing node, and a third remote control is never
// opened.
INSTANTIATE_TEST_SUITE_P(
    Menu, Devices,
    ::testing::Values(
        DeviceCase{"no event nodes",
                   [](MenuBox &) {},
                   "couldnt find usable input device!!!\n",
                   false,
                   0,
                   {}},
        DeviceCase{
            "the name inside a longer name",
            [](MenuBox &b) { b.remote(0, device("xremote controlx", keyRecords("down,ok"))); },
            "",
            true,
            1,
            {}},
        DeviceCase{"capital letters do not count",
                   [](MenuBox &b) { b.remote(0, device("Remote Control", keyRecords("down,ok"))); },
                   "",
                   false,
                   0,
                   {}},
        DeviceCase{"an open that fails",
                   [](MenuBox &b) {
                       // The failing device has records of its own (two downs), so ending on entry
                       // 1 shows that the second device was used.
                       RemoteDevice failing = device(remoteName, keyRecords("down,down,ok"));
                       failing.openFails = true;
                       b.remote(0, failing);
                       b.remote(1, device(remoteName, keyRecords("down,ok")));
                   },
                   "Quillon <open remote control>EVIOCGNAME failed",
                   true,
                   1,
                   {}},
        DeviceCase{"a name request that fails",
                   [](MenuBox &b) {
                       RemoteDevice failing = device(remoteName, keyRecords("down,down,ok"));
                       failing.nameFails = true;
                       b.remote(0, failing);
                       b.remote(1, device(remoteName, keyRecords("down,ok")));
                   },
                   "EVIOCGNAME failed",
                   true,
                   1,
                   {}},
        DeviceCase{"a gap in the numbers ends the scan",
                   [](MenuBox &b) {
                       // Nodes 0 and 1 are not remote controls and node 2 is missing, so node 3 is
                       // never reached.
                       b.remote(0, device("front panel"));
                       b.remote(1, device("keyboard"));
                       b.remote(3, device(remoteName, keyRecords("down,ok")));
                   },
                   "couldnt find usable input device!!!\n",
                   false,
                   0,
                   {2, 3}},
        DeviceCase{"a third remote control is never opened",
                   [](MenuBox &b) {
                       // Node 0 gives no records, so the one down comes from node 1.
                       b.remote(0, device(remoteName));
                       b.remote(1, device(remoteName, keyRecords("down,ok")));
                       b.remote(2, device(remoteName, keyRecords("down,down,ok")));
                   },
                   "",
                   true,
                   1,
                   {2}},
        DeviceCase{"a 128-character name ending in the text",
                   [](MenuBox &b) {
                       b.remote(0, device(std::string(114, 'x') + "remote control",
                                          keyRecords("down,ok")));
                   },
                   "",
                   true,
                   1,
                   {}},
        DeviceCase{"the text past the 128-byte buffer",
                   [](MenuBox &b) {
                       b.remote(0, device(std::string(115, 'x') + "remote control",
                                          keyRecords("down,ok")));
                   },
                   "couldnt find usable input device!!!\n",
                   false,
                   0,
                   {}}),
    [](const ::testing::TestParamInfo<DeviceCase> &info) {
        return "case" + std::to_string(info.index);
    });

TEST(Devices, SecondRemoteIsReadOnlyWhenTheFirstGivesNothing)
{
    MenuBox box;
    box.images({"a", "b", "c"});
    // Node 0 gives a short read and then one down; node 1 adds a down at 2 s and the OK, so the
    // two downs end on entry 2.
    box.remote(0, device(remoteName, join({remote_short_read(0.3, 4)}, keyRecords("down", 0.5))));
    box.remote(1, device(remoteName, keyRecords("down,ok", 2.0)));
    EXPECT_EQ(box.run().exitCode(), 0);
    EXPECT_EQ(box.selection(), box.entries().at(2));
    std::vector<RemoteEvent> log = box.remoteLog();
    int secondReads = 0;
    for (size_t i = 0; i < log.size(); i++) {
        // Only node 1's reads are checked; rfind("read", 0) tests for the prefix.
        if (log[i].device != 1 || log[i].what.rfind("read", 0) != 0) continue;
        secondReads++;
        ASSERT_GT(i, 0u);
        const RemoteEvent &before = log[i - 1];
        // Each read of node 1 must come just after a read of node 0 that gave nothing or a short
        // read.
        EXPECT_EQ(before.device, 0);
        EXPECT_TRUE(before.what == "read none" || before.what.rfind("read short", 0) == 0)
            << "event1 read after: " << before.what;
    }
    EXPECT_GT(secondReads, 0);
    // Both devices are closed before the selection is written.
    int closes = 0;
    for (const RemoteEvent &e : log)
        closes += e.what == "close";
    EXPECT_EQ(closes, 2);
}

// ---------------------------------------------------------------------------
// The idle timeout: the loop ends once the second count has moved on by 11
// since the last redraw. Its end is the final poll of the completion.

struct TimeoutCase {
    const char *what;
    int64_t phaseNs; // where in its second the box's clock starts
    std::vector<RemoteRecord> records;
    int64_t lastRedrawNs; // after the device was opened
    int64_t endNs;        // the loop's end after the last redraw
    std::vector<std::string> images = {"a"};
    const char *chosen = "Flash";
};

void PrintTo(const TimeoutCase &c, std::ostream *os)
{
    *os << c.what;
}

class Timeout : public ::testing::TestWithParam<TimeoutCase>
{
};

TEST_P(Timeout, EndsMoreThanTenAndAtMostElevenSecondsAfterTheLastRedraw)
{
    const TimeoutCase &c = GetParam();
    MenuBox box;
    box.images(c.images);
    // Shifting the clock's start moves where in its second the first redraw falls.
    box.clockStartNs(boxStartNs + c.phaseNs);
    box.remote(0, device(remoteName, c.records));
    BoxResult run = box.run();
    EXPECT_EQ(run.exitCode(), 0);
    std::vector<RemoteEvent> log = box.remoteLog();
    ASSERT_FALSE(log.empty());
    // The first logged event is the device open, which is taken as the time of the first drawing.
    int64_t opened = log.front().atNs, last = 0;
    EXPECT_EQ(opened, boxStartNs + c.phaseNs) << "nothing may take time before the first drawing";
    for (const RemoteEvent &e : log)
        if (e.what.rfind("read", 0) == 0) last = e.atNs;
    int64_t redraw = opened + c.lastRedrawNs;
    // Whatever the phase, the end falls more than 10 s and at most 11.1 s after the last redraw.
    EXPECT_GT(last - redraw, 10 * second);
    EXPECT_LE(last - redraw, 11 * second + tenth);
    EXPECT_EQ(last - redraw, c.endNs);
    // The final poll waits 100 ms, then the menu sleeps one second.
    EXPECT_EQ(run.endNs, last + tenth + second);
    EXPECT_EQ(box.selection(), c.chosen);
}

// With the redraw on a whole second, the second count moves on by 11 exactly 11 s later. Half-way
// into a second, it does so after 10.5 s. At 0.95 s it does so after 10.05 s, and the next 100 ms
// poll, at 10.1 s, ends the loop. A move, or an up on a single row, redraws at 8 s and restarts
// the count; the key that moves nothing leaves the redraw at 0.
INSTANTIATE_TEST_SUITE_P(
    Menu, Timeout,
    ::testing::Values(
        TimeoutCase{"no key, clock on a whole second", 0, {}, 0, 11 * second},
        TimeoutCase{
            "no key, clock half-way into a second", second / 2, {}, 0, 10 * second + 5 * tenth},
        TimeoutCase{
            "no key, clock late in a second", 95 * second / 100, {}, 0, 10 * second + tenth},
        TimeoutCase{"a move at 8 seconds",
                    0,
                    {remote_record(8.0, 108, 1), remote_record(8.2, 108, 0)},
                    8 * second,
                    11 * second,
                    {"a"},
                    "a"},
        TimeoutCase{"an up at 8 seconds on one row still redraws",
                    second / 2,
                    {remote_record(8.0, 103, 1), remote_record(8.2, 103, 0)},
                    8 * second,
                    10 * second + 5 * tenth,
                    {},
                    "Flash"},
        TimeoutCase{
            "a key that does not move at 8 seconds",
            0,
            {remote_record(8.0, 398, 1), remote_record(8.2, 398, 0), remote_record(9.0, 2, 1)},
            0,
            11 * second}),
    [](const ::testing::TestParamInfo<TimeoutCase> &info) {
        return "case" + std::to_string(info.index);
    });

// ---------------------------------------------------------------------------
// Completion: what the selection file holds afterwards.

struct CompletionCase {
    const char *what;
    // Mounts made for the run in the test's own mount namespace; null: none.
    std::function<bool(MenuBox &)> mounts;
    std::string expected; // the file's content afterwards; "-" for no file
};

void PrintTo(const CompletionCase &c, std::ostream *os)
{
    *os << c.what;
}

class Completion : public ::testing::TestWithParam<CompletionCase>
{
};

// Spaces, shell characters and non-ASCII bytes, all of which must come back byte for byte.
const std::string oddName = "my image #1 $HOME; (x) \xc3\xa9";

// The selection file as it is, "-" when there is none, and "+" appended
// when the temporary file was left behind.
std::string selectionState(const MenuBox &box)
{
    std::string state = box.selectionExists() ? box.selection() : "-";
    if (box.exists(paths::selectionTemp)) state += "+";
    return state;
}

TEST_P(Completion, TheSelectionFileHoldsTheNameOrStaysAsItWas)
{
    const CompletionCase &c = GetParam();
    MenuBox box;
    box.images({oddName});
    box.file(MenuBox::selectionPath, "previous\n");
    // With one image the entries are Flash and oddName, so down and then OK select oddName.
    box.keys("down,ok");
    BoxResult run;
    std::string state;
    // The mounts exist only in the test's own namespace, so the after hook reads the state there
    // and it comes back in run.inside.
    if (c.mounts) {
        run = box.run([&box, &c]() { return c.mounts(box); },
                      [&box]() { return selectionState(box); });
        state = run.inside;
    } else {
        run = box.run();
        state = selectionState(box);
    }
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_EQ(state, c.expected);
}

// The store on a medium that cannot be written.
bool readOnlyStore(MenuBox &box)
{
    // Binding the store onto itself makes a mount that can then be remounted read-only; the old
    // selection file stays readable.
    std::string store = box.host("/media/quillon/Qvault");
    return mount(store.c_str(), store.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           mount(nullptr, store.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

// The store on a medium with no room left: the old selection file is there,
// a new one can be created but not filled. Cut, the old one makes room for
// the name.
bool fullStore(MenuBox &box)
{
    std::string store = box.host("/media/quillon/Qvault");
    // A 64 KiB tmpfs over the store hides what the box made there, so the image and the old
    // selection file are made again on it.
    if (mount("tmpfs", store.c_str(), "tmpfs", 0, "size=64k") != 0) return false;
    box.images({oddName});
    box.file(MenuBox::selectionPath, "previous\n");
    std::ofstream filler(store + "/filler", std::ios::binary);
    std::string block(4096, 'f');
    // Fills the store in 4 KiB blocks until a write fails, with at most 64 blocks (256 KiB, more
    // than the tmpfs holds); each flush pushes the block out, so a failure shows at once.
    for (int i = 0; i < 64 && filler.write(block.data(), block.size()); i++)
        filler.flush();
    return true;
}

// Expected: the name written with no line end, the old content kept when nothing can be written,
// and no temporary file left behind, since leftovers would add a "+".
INSTANTIATE_TEST_SUITE_P(
    Menu, Completion,
    ::testing::Values(CompletionCase{"the name verbatim, no line end", nullptr, oddName},
                      CompletionCase{"a read-only store", readOnlyStore, "previous\n"},
                      CompletionCase{"a full store", fullStore, oddName},
                      CompletionCase{"no store",
                                     [](MenuBox &b) {
                                         // Without the store there is no selection file and
                                         // nowhere for a temporary one, so the state is "-".
                                         b.remove("/media/quillon/Qvault");
                                         return true;
                                     },
                                     "-"}),
    [](const ::testing::TestParamInfo<CompletionCase> &info) {
        return "case" + std::to_string(info.index);
    });

// ---------------------------------------------------------------------------
// Failures: without a framebuffer, a font, a remote control or a readable
// picture the menu still ends by its timeout and writes the pre-selection.

struct FailureCase {
    const char *what;
    std::function<void(MenuBox &)> setup;
    const char *stdoutHas;
    const char *stderrHas;
};

void PrintTo(const FailureCase &c, std::ostream *os)
{
    *os << c.what;
}

class Failures : public ::testing::TestWithParam<FailureCase>
{
};

TEST_P(Failures, TheMenuStillEndsByItsTimeoutAndWritesTheSelection)
{
    const FailureCase &c = GetParam();
    MenuBox box;
    box.images({"a", "b"});
    // The selection file has no line feed, so b is pre-selected and is what must be written when
    // no key comes.
    box.file(MenuBox::selectionPath, "b");
    c.setup(box);
    BoxResult run = box.run();
    EXPECT_EQ(run.exitCode(), 0);
    EXPECT_EQ(box.selection(), "b");
    EXPECT_NE(run.console.find(c.stdoutHas), std::string::npos) << run.console;
    // An empty stdoutHas or stderrHas is found at position 0 and checks nothing.
    EXPECT_NE(run.errors.find(c.stderrHas), std::string::npos) << run.errors;
    // 110 polls of 100 ms, the final poll and the closing second.
    EXPECT_EQ(run.endNs - boxStartNs, 11 * second + tenth + second);
}

INSTANTIATE_TEST_SUITE_P(
    Menu, Failures,
    ::testing::Values(
        FailureCase{"no remote control", [](MenuBox &) {},
                    "[Framebuffer] available.\ncouldnt find usable input device!!!\n", ""},
        FailureCase{"no framebuffer",
                    [](MenuBox &b) {
                        // A policy with fb0 off, so the box has no /dev/fb0, as the expected error
                        // says.
                        ScreenPolicy none;
                        none.fb0 = false;
                        b.screen(none);
                    },
                    "[Framebuffer] <not available>", "/dev/fb0: No such file or directory"},
        FailureCase{"no font", [](MenuBox &b) { b.remove(paths::menuFont); },
                    "[FONT] <FTC_Manager_Lookup_Face failed with Errorcode 0x", ""},
        FailureCase{"a picture that is no PNG",
                    [](MenuBox &b) { b.file(paths::menuPicture, "xPNG and nothing else"); }, "",
                    ""},
        FailureCase{"a picture cut short",
                    [](MenuBox &b) {
                        // The real picture cut to half its length, so reading it fails part-way.
                        std::string png = b.read(paths::menuPicture);
                        b.file(paths::menuPicture, png.substr(0, png.size() / 2));
                    },
                    "", ""}),
    [](const ::testing::TestParamInfo<FailureCase> &info) {
        return "case" + std::to_string(info.index);
    });

} // namespace
