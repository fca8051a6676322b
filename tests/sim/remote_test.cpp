// The test side's remote controls: key lists become timed press and release
// records, and a device's script is what the emulated evdev device reads.
#include "remote.h"

#include <gtest/gtest.h>

#include <vector>

namespace
{

// The test side's key lists: names to press and release records.
TEST(RemoteKeys, ListsBecomeTimedPressAndReleaseRecords)
{
    const struct {
        const char *keys;
        bool ok;
        std::vector<int> codes;
    } cases[] = {
        {"down,down,ok", true, {108, 108, 352}},
        {"up,red,1,0,code30", true, {103, 398, 2, 11, 30}},
        {"", true, {}},
        {"down,,ok", false, {}},
        {"Down", false, {}},
        {"code", false, {}},
        {"down*", false, {}},
        {"down*x", false, {}},
        {"down*-1", false, {}},
        {"down*1001", false, {}},
        {"nosuch*2", false, {}},
    };
    for (const auto &c : cases) {
        std::vector<RemoteRecord> records;
        ASSERT_EQ(remote_key_records(c.keys, 1.0, 0.8, &records), c.ok) << c.keys;
        if (!c.ok) continue;
        ASSERT_EQ(records.size(), 2 * c.codes.size()) << c.keys;
        for (size_t i = 0; i < c.codes.size(); i++) {
            const RemoteRecord &press = records[2 * i], &release = records[2 * i + 1];
            EXPECT_EQ(press.code, c.codes[i]);
            EXPECT_EQ(release.code, c.codes[i]);
            EXPECT_EQ(press.value, 1);
            EXPECT_EQ(release.value, 0);
            EXPECT_DOUBLE_EQ(press.at, 1.0 + 0.8 * i);
            EXPECT_DOUBLE_EQ(release.at, 1.4 + 0.8 * i);
        }
    }
}

// A held key: its repeats a quarter step apart, the release half a step
// after the last, the next key half a step after the release; and the
// script a device gets, with and without the reports evdev adds.
TEST(RemoteKeys, HeldKeysRepeatAndDevicesReportLikeEvdev)
{
    std::vector<RemoteRecord> records;
    ASSERT_TRUE(remote_key_records("down*2,ok", 1.0, 0.8, &records));
    const struct {
        double at;
        int code, value;
    } want[] = {{1.0, 108, 1}, {1.2, 108, 2}, {1.4, 108, 2},
                {1.8, 108, 0}, {2.2, 352, 1}, {2.6, 352, 0}};
    ASSERT_EQ(records.size(), sizeof want / sizeof want[0]);
    for (size_t i = 0; i < records.size(); i++) {
        EXPECT_DOUBLE_EQ(records[i].at, want[i].at) << i;
        EXPECT_EQ(records[i].code, want[i].code) << i;
        EXPECT_EQ(records[i].value, want[i].value) << i;
    }

    RemoteDevice dev;
    dev.name = "rc";
    RemoteRecord press = remote_record(0.5, 108, 1), shortRead = remote_short_read(0.6, 8),
                 release = remote_record(0.7, 108, 0);
    dev.records = {press, shortRead, release};
    EXPECT_EQ(remote_script(dev), "name rc\n"
                                  "record 0.5 1 108 1\nrecord 0.5 0 0 0\n"
                                  "short 0.6 8 1 0 0\n"
                                  "record 0.7 1 108 0\nrecord 0.7 0 0 0\n");
    dev.syncReports = false;
    EXPECT_EQ(remote_script(dev), "name rc\nrecord 0.5 1 108 1\nshort 0.6 8 1 0 0\n"
                                  "record 0.7 1 108 0\n");
}

} // namespace
