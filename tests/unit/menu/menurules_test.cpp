// The menu's reading rules on given streams, records and buffers, and its
// selection write in a folder of its own.
#include "menurules.h"
#include "store.h"

#include <gtest/gtest.h>

#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace
{

// A stream holding exactly the given bytes.
struct Stream {
    // Wraps a tmpfile holding the given bytes, rewound so the first read starts at byte 0; the
    // file is closed, and so removed, when the Stream is destroyed.
    FILE *f;
    explicit Stream(const std::string &bytes) : f(tmpfile())
    {
        fwrite(bytes.data(), 1, bytes.size(), f);
        rewind(f);
    }
    ~Stream() { fclose(f); }
};

input_event record(unsigned type, unsigned code, int value)
{
    // Zero-initialised, so every field not set here holds 0.
    input_event ev{};
    ev.type = (uint16_t)type;
    ev.code = (uint16_t)code;
    ev.value = value;
    return ev;
}

// Listed codes map to their menu codes, for example 2 to 10 to 1 to 9, and 11 to 0. Every other
// code, including neighbours of listed ones and 65535, gives -1.
TEST(KeyTable, EveryListedCodeAndSomeUnlisted)
{
    const struct {
        unsigned code;
        int menuCode;
    } cases[] = {
        {2, 1},    {3, 2},    {4, 3},    {5, 4},    {6, 5},    {7, 6},      {8, 7},
        {9, 8},    {10, 9},   {11, 0},   {103, 12}, {105, 11}, {106, 10},   {108, 13},
        {113, 15}, {114, 22}, {115, 21}, {116, 16}, {138, 23}, {139, 24},   {174, 31},
        {352, 14}, {398, 19}, {399, 17}, {400, 18}, {401, 20}, {0, -1},     {1, -1},
        {12, -1},  {104, -1}, {107, -1}, {353, -1}, {402, -1}, {65535, -1},
    };
    for (const auto &c : cases)
        EXPECT_EQ(rcMenuCode(c.code), c.menuCode) << "code " << c.code;
}

// One poll: the record taken (none when code is -1) and what it must give.
struct Poll {
    // The record's fields; a code of -1 means the poll takes no record.
    int type, code, value;
    // The expected return, followed by the expected rcCode and lastCode after the call.
    int accepted;
    int rcCode;
    int lastCode;
};

struct RecordCase {
    const char *what;
    std::vector<Poll> polls;
};

void PrintTo(const RecordCase &c, std::ostream *os)
{
    *os << c.what;
}

class Records : public ::testing::TestWithParam<RecordCase>
{
};

// rcCode and lastCode carry over from poll to poll, so each case is a sequence checked step by
// step.
TEST_P(Records, EachPollDecides)
{
    int16_t rcCode = noKey;
    uint16_t lastCode = 0;
    int n = 0;
    for (const Poll &p : GetParam().polls) {
        input_event ev = record(p.type, p.code, p.value);
        // A null pointer stands for a poll that found no record.
        int got = rcTakeRecord(p.code < 0 ? nullptr : &ev, &rcCode, &lastCode);
        EXPECT_EQ(got, p.accepted) << "poll " << n;
        EXPECT_EQ(rcCode, p.rcCode) << "poll " << n;
        EXPECT_EQ(lastCode, p.lastCode) << "poll " << n;
        n++;
    }
}

// A press (value 1) is taken: rcCode becomes the menu code and lastCode the key. A repeat (value
// 2) of the held key, or a second press of it, is refused with rcCode -1. A zero value of any type
// is a release: it is refused and sets lastCode back to 0, after which the same key counts again.
// A poll without a record sets rcCode to -1 but keeps lastCode. An unlisted key is taken, with
// rcCode left as it was.
INSTANTIATE_TEST_SUITE_P(
    Polls, Records,
    ::testing::Values(
        RecordCase{"none", {{0, -1, 0, 0, -1, 0}}},
        RecordCase{"held key: one press, repeats dropped until the release",
                   {{1, 108, 1, 1, 13, 108},
                    {1, 108, 2, 0, -1, 108},
                    {1, 108, 2, 0, -1, 108},
                    {1, 108, 0, 0, -1, 0},
                    {1, 108, 1, 1, 13, 108}}},
        RecordCase{"press twice without a release in between",
                   {{1, 103, 1, 1, 12, 103}, {1, 103, 1, 0, -1, 103}}},
        RecordCase{"zero value of another type is a release",
                   {{1, 103, 1, 1, 12, 103}, {0, 0, 0, 0, -1, 0}, {1, 103, 2, 1, 12, 103}}},
        RecordCase{"another type with a value is looked up by its code", {{4, 4, 7, 1, 3, 4}}},
        RecordCase{"unlisted key leaves rcCode as the poll before set it",
                   {{1, 352, 1, 1, 14, 352},
                    {1, 1, 1, 1, 14, 1},
                    {0, -1, 0, 0, -1, 1},
                    {1, 30, 1, 1, -1, 30}}},
        RecordCase{"a different key while one is held is a new press",
                   {{1, 108, 1, 1, 13, 108}, {1, 103, 1, 1, 12, 103}}}),
    [](const ::testing::TestParamInfo<RecordCase> &info) {
        // Names cases by position, since the descriptions hold spaces and colons that test names
        // cannot.
        return "case" + std::to_string(info.index);
    });

// Only the exact, case-sensitive text "remote control" counts, anywhere in the name; a double
// space or different case fails.
TEST(RemoteName, MatchesOnlyTheExactTextWithinTheBuffer)
{
    const struct {
        const char *name;
        bool remote;
    } cases[] = {
        {"dreambox remote control (native)", true},
        {"remote control", true},
        {"xremote controlx", true},
        {"Remote Control", false},
        {"dreambox REMOTE CONTROL", false},
        {"remote  control", false},
        {"front panel keyboard", false},
        {"", false},
    };
    for (const auto &c : cases) {
        // Zero-filled, and copied with room to spare, so each name ends with a zero byte.
        char buf[128] = {};
        strncpy(buf, c.name, sizeof buf - 1);
        EXPECT_EQ(rcNameIsRemote(buf, sizeof buf), c.remote) << c.name;
    }

    // A name of 128 characters or more fills the buffer without a zero byte:
    // only the buffer's bytes count, never what lies after it.
    const std::string text = "remote control";
    // Offsets 0 and 114 put the text wholly inside the first 128 bytes, with 114 + 14 = 128 ending
    // exactly at the limit. Offset 115 leaves the last letter at byte 128, outside. The rest of
    // big is 'x', with no zero byte.
    for (size_t at : {size_t(0), size_t(128) - text.size(), size_t(128) - text.size() + 1}) {
        char big[160];
        memset(big, 'x', sizeof big);
        memcpy(big + at, text.data(), text.size());
        EXPECT_EQ(rcNameIsRemote(big, 128), at + text.size() <= 128) << "text at " << at;
    }
}

// The read keeps the first line without its line feed, cut to 99 characters. The index is that of
// the last entry among the first ten that equals it exactly, else 0. "Flash" sits at 0 and 3 and
// gives 3. "b\r\n" keeps the carriage return and matches nothing. "eleventh" is the eleventh entry
// and gives 0. A 100-character line, once cut, matches the 99-character entry but not its own
// copy.
TEST(Selection, FirstLineWithoutItsLineFeedPicksTheLastEqualAmongTheFirstTen)
{
    const std::vector<std::string> entries = {"Flash", "a", "b", "Flash", "c d",     ".hidden",
                                              "e",     "f", "g", "h",     "eleventh"};
    const std::string long99(99, 'n'), long100(100, 'n');
    const struct {
        std::string file;
        std::vector<std::string> entries;
        int index;
    } cases[] = {
        {"b", entries, 2},
        {"b\n", entries, 2},
        {"b\r\n", entries, 0},
        {"b \n", entries, 0},
        {"b\nc d", entries, 2},
        {"c d\n", entries, 4},
        {".hidden", entries, 5},
        {"", entries, 0},
        {"\nb\n", entries, 0},
        {"B", entries, 0},
        {"Flash", entries, 3},
        {"h", entries, 9},
        {"eleventh", entries, 0},
        {long99, {"Flash", long99}, 1},
        {long100, {"Flash", long100}, 0},
        {long100, {"Flash", long99}, 1},
    };
    for (const auto &c : cases) {
        Stream in(c.file);
        EXPECT_EQ(selectionIndex(selectionRead(in.f), c.entries), c.index) << "[" << c.file << "]";
    }
}

// The slot receives the fixed prefix, then the first line with its line feed if it has one, then
// one space. Later lines are ignored, and an empty file leaves an empty string.
TEST(VersionLine, FirstLineWithItsLineFeedCutToTheSlot)
{
    // In the longest case the prefix and the line together are cut to 127 characters, which drops
    // the trailing space.
    const std::string longLine(300, 'v');
    const struct {
        std::string file;
        std::string slot;
    } cases[] = {
        {"2.3\n", "--Quillon-- version 2.3\n "},
        {"2.3", "--Quillon-- version 2.3 "},
        {"2.3\nsecond line\n", "--Quillon-- version 2.3\n "},
        {"\n", "--Quillon-- version \n "},
        {"", ""},
        {longLine, ("--Quillon-- version " + longLine).substr(0, 127)},
    };
    for (const auto &c : cases) {
        Stream in(c.file);
        char slot[infoSlotSize];
        // Filled with '#', so the expectations also check that the call writes the terminating
        // zero, even for an empty file.
        memset(slot, '#', sizeof slot);
        versionLineRead(in.f, slot);
        EXPECT_EQ(std::string(slot), c.slot);
    }
}

// Slots start as "[ n/a ]" and keep that text unless a matching Package line is found. The value
// goes between "[ " and " ]", so "Version: 2.6.18-7.1" becomes "[  2.6.18-7.1 ]", with the space
// after the colon kept. The long kernel value is cut to 122 characters, so the bracketed text is 3
// + 122 + 2 = 127 characters.
TEST(PackageStatus, VersionsOfTheThreePackages)
{
    const std::string longValue(200, '7');
    const struct {
        std::string file;
        std::string kernel, drivers, secondStage;
    } cases[] = {
        {"", "[ n/a ]", "[ n/a ]", "[ n/a ]"},
        {"Package: kernel-image\nVersion: 2.6.18-7.1\n", "[  2.6.18-7.1 ]", "[ n/a ]", "[ n/a ]"},
        {"Package: dreambox-dvb-modules\nVersion: 1.2\n\nPackage: dreambox-secondstage\n"
         "Version: 84\nStatus: install ok\n",
         "[ n/a ]", "[  1.2 ]", "[  84 ]"},
        // The last stanza wins; a longer package name matches too.
        {"Package: kernel-image\nVersion: 1\n\nPackage: kernel-image-2.6.18\nVersion: 2\n",
         "[  2 ]", "[ n/a ]", "[ n/a ]"},
        // A package line at the end of the file gives its own value.
        {"Package: foo\nVersion: 3\nPackage: kernel-image\n", "[  kernel-image ]", "[ n/a ]",
         "[ n/a ]"},
        {"Package: kernel-image", "[  kernel-image ]", "[ n/a ]", "[ n/a ]"},
        // A following line without a blank gives the whole line.
        {"Package: dreambox-secondstage\nnoblank\n", "[ n/a ]", "[ n/a ]", "[ noblank ]"},
        // The tests after a match look at the following line.
        {"Package: dreambox-dvb-modules\nPackage: kernel-image\nVersion: 9\n", "[  9 ]",
         "[  kernel-image ]", "[ n/a ]"},
        // Upper and lower case differ.
        {"package: kernel-image\nVersion: 1\n", "[ n/a ]", "[ n/a ]", "[ n/a ]"},
        // A value too long for the slot is cut, the brackets kept.
        {"Package: kernel-image\nVersion: " + longValue + "\n",
         "[  " + std::string(122, '7') + " ]", "[ n/a ]", "[ n/a ]"},
        // A line longer than the buffer is read in pieces, each a line.
        {std::string(255, 'x') + "Package: kernel-image\nVersion: 5\n", "[  5 ]", "[ n/a ]",
         "[ n/a ]"},
    };
    for (const auto &c : cases) {
        char slots[infoSlotCount][infoSlotSize] = {};
        // Only the three package slots are preset; the rest stay zero.
        for (int s = infoKernel; s <= infoSecondStage; s++)
            strcpy(slots[s], "[ n/a ]");
        Stream in(c.file);
        packageVersionsRead(in.f, slots);
        EXPECT_EQ(std::string(slots[infoKernel]), c.kernel) << c.file;
        EXPECT_EQ(std::string(slots[infoDrivers]), c.drivers) << c.file;
        EXPECT_EQ(std::string(slots[infoSecondStage]), c.secondStage) << c.file;
        // No slot's text may exceed 127 characters.
        EXPECT_LE(strlen(slots[infoKernel]), 127u);
    }
}

} // namespace

namespace
{

// A picture file can claim up to a million pixels a side in a few bytes; the
// menu allocates only for pictures it is willing to show.
TEST(PictureBuffer, BytesOnlyForSizesTheMenuLoads)
{
    // width * height * 3 when each side lies between 1 and maxPictureSide, both ends included, and
    // 0 otherwise. -2147483647 - 1 is the smallest int, written this way because 2147483648 is not
    // an int literal.
    const struct {
        int width, height;
        size_t bytes;
    } cases[] = {
        {720, 576, 720 * 576 * 3},
        {1, 1, 3},
        {maxPictureSide, maxPictureSide, (size_t)maxPictureSide * maxPictureSide * 3},
        {maxPictureSide + 1, 1, 0},
        {1, maxPictureSide + 1, 0},
        {1000000, 1000000, 0},
        {0, 576, 0},
        {720, -1, 0},
        {-2147483647 - 1, -2147483647 - 1, 0},
    };
    for (const auto &c : cases)
        EXPECT_EQ(pictureBufferBytes(c.width, c.height), c.bytes) << c.width << "x" << c.height;
}

} // namespace

namespace
{

// Names holding a line feed anywhere, and "." and "..", are left out; dot names, names with spaces
// and "..." are offered.
TEST(StoreListing, NamesTheMenuOffers)
{
    const struct {
        const char *name;
        bool listed;
    } cases[] = {
        {"img1", true}, {"Flash", true}, {".hidden", true},     {"with space", true}, {".", false},
        {"..", false},  {"a\nb", false}, {"trailing\n", false}, {"\n", false},        {"...", true},
    };
    for (const auto &c : cases)
        EXPECT_EQ(storeNameListed(c.name), c.listed) << c.name;
}

// What stands at the selection file's path and at the temporary path before
// the write; both in a folder of their own.
enum Standing { nothing, regular, folder, linkOut, fifo };

// One scenario for the write: what stands at the two paths beforehand, the expected result, and
// the file's content afterwards.
struct WriteCase {
    const char *what;
    Standing file;
    Standing temp;
    SelectionWritten result;
    const char *content; // of the selection file afterwards; null: not a regular file
};

// Sets up what the case asks for at path; a link points at outside, whose content is checked at
// the end.
void place(const std::string &path, Standing what, const std::string &outside)
{
    switch (what) {
    case nothing:
        break;
    case regular:
        ASSERT_EQ(system(("printf 'old\\n' > '" + path + "'").c_str()), 0);
        break;
    case folder:
        ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        // The child makes the folder non-empty, so rmdir cannot remove it.
        ASSERT_EQ(mkdir((path + "/inside").c_str(), 0755), 0);
        break;
    case linkOut:
        ASSERT_EQ(symlink(outside.c_str(), path.c_str()), 0);
        break;
    case fifo:
        ASSERT_EQ(mkfifo(path.c_str(), 0644), 0);
        break;
    }
}

// The name goes first into the temporary file, which is then renamed over the selection path, so a
// link at either path is replaced and never followed. When a folder blocks the temporary path the
// file is written in place instead, but only into a regular file or a new one. A link, a FIFO or a
// folder at the selection path leaves it unwritten.
TEST(SelectionWrite, FirstTheTemporaryFileThenInPlaceNeverThroughALink)
{
    const WriteCase cases[] = {
        {"a fresh store", nothing, nothing, selectionRenamed, "img1"},
        {"an old selection", regular, nothing, selectionRenamed, "img1"},
        {"a link at the temporary path is removed", regular, linkOut, selectionRenamed, "img1"},
        {"a link as selection file is replaced", linkOut, nothing, selectionRenamed, "img1"},
        {"a folder at the temporary path", regular, folder, selectionInPlace, "img1"},
        {"a folder at the temporary path, no selection", nothing, folder, selectionInPlace, "img1"},
        {"in place never follows a link", linkOut, folder, selectionNotWritten, nullptr},
        {"in place never opens a FIFO for good", fifo, folder, selectionNotWritten, nullptr},
        {"a folder as selection file", folder, nothing, selectionNotWritten, nullptr},
    };
    for (const WriteCase &c : cases) {
        SCOPED_TRACE(c.what);
        char dirTemplate[] = "/tmp/selwrite.XXXXXX";
        ASSERT_NE(mkdtemp(dirTemplate), nullptr);
        // Both paths lie in the same fresh folder, so the rename stays within one file system.
        const std::string dir = dirTemplate, file = dir + "/.quillon", temp = dir + "/.quillon.new",
                          outside = dir + "/outside";
        // The link target must still read "flash file" at the end, whatever the case.
        ASSERT_EQ(system(("printf 'flash file' > '" + outside + "'").c_str()), 0);
        place(file, c.file, outside);
        place(temp, c.temp, outside);

        EXPECT_EQ(selectionWrite(file, temp, "img1"), c.result);
        struct stat st;
        // Uses lstat, so a link at the path counts as not regular even when its target is.
        bool isRegular = lstat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode);
        EXPECT_EQ(isRegular, c.content != nullptr);
        if (c.content && isRegular) {
            FILE *in = fopen(file.c_str(), "r");
            char text[64] = {};
            size_t n = fread(text, 1, sizeof text - 1, in);
            fclose(in);
            EXPECT_EQ(std::string(text, n), c.content);
        }
        FILE *out = fopen(outside.c_str(), "r");
        char text[64] = {};
        size_t n = fread(text, 1, sizeof text - 1, out);
        fclose(out);
        EXPECT_EQ(std::string(text, n), "flash file") << "written through a link";
        // The temporary path must be gone afterwards, except when a folder stood there.
        EXPECT_TRUE(c.temp == folder || lstat(temp.c_str(), &st) != 0) << "temporary file left";
        ASSERT_EQ(system(("rm -rf '" + dir + "'").c_str()), 0);
    }
}

} // namespace
