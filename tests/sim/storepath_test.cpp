// Paths of a user's store resolved inside it, the summary of a boot on it,
// and the size of its copy: the deciding functions on their own.
#include "bootsummary.h"
#include "storepath.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace
{

// A store as a table: path below the top -> what stands there.
StoreLookup table(const std::map<std::string, StoreEntry> &entries)
{
    // The lambda captures the map by value, so the lookup stays usable after the braced temporary
    // that callers pass to table is gone.
    return [entries](const std::string &rel) {
        auto at = entries.find(rel);
        // A path with no entry gets a default StoreEntry, which the /nothing/here case below
        // expects to resolve as missing.
        return at == entries.end() ? StoreEntry() : at->second;
    };
}

TEST(StoreResolve, StaysInsideTheTop)
{
    const StoreEntry folder{StoreKind::folder, ""}, file{StoreKind::regular, ""};
    auto link = [](const char *target) { return StoreEntry{StoreKind::link, target}; };
    // Qvault/b/sbin is an absolute link that must be read again from the store's top. Qvault/up
    // climbs more levels than it has. .quillon names its target through the mount point
    // /media/quillon, and Qvault/loop points at itself.
    const StoreLookup store = table({
        {"Qvault", folder},
        {"Qvault/b", folder},
        {"Qvault/b/sbin", link("/home/user/sbin")},
        {"Qvault/up", link("../../../../etc")},
        {"Qvault/.quillon", link("/media/quillon/Qvault/chosen")},
        {"Qvault/chosen", file},
        {"Qvault/loop", link("loop")},
        {"home", folder},
        {"home/user", folder},
        {"home/user/sbin", folder},
        {"home/user/sbin/init.sysvinit", file},
        {"etc", folder},
    });
    // followLast says whether a link in the last component is followed, and rel is the path below
    // the top where resolution ended. For example, Qvault/up has four .. steps from depth one, so
    // the surplus stops at the top and it lands on the folder etc; /Qvault/chosen/x stops at the
    // regular file chosen with kind missing.
    const struct {
        const char *path;
        bool followLast;
        StoreKind kind;
        const char *rel;
    } cases[] = {
        {"/Qvault/b/sbin/init.sysvinit", true, StoreKind::regular, "home/user/sbin/init.sysvinit"},
        {"/Qvault/b/sbin", false, StoreKind::link, "Qvault/b/sbin"},
        {"Qvault/up", true, StoreKind::folder, "etc"},
        {"/../../Qvault", true, StoreKind::folder, "Qvault"},
        {"/Qvault/.quillon", true, StoreKind::regular, "Qvault/chosen"},
        {"/Qvault/chosen/x", true, StoreKind::missing, "Qvault/chosen"},
        {"/Qvault/loop", true, StoreKind::missing, "Qvault/loop"},
        {"/nothing/here", true, StoreKind::missing, "nothing"},
    };
    for (const auto &c : cases) {
        // storeMountPoint lets an absolute target under the mount point, like
        // /media/quillon/Qvault/chosen, land back inside the store. The call below leaves that
        // argument to its default and only checks that the self-link sets loop.
        StoreResolved r = storeResolve(c.path, c.followLast, store, storeMountPoint);
        EXPECT_EQ(r.kind, c.kind) << c.path;
        EXPECT_EQ(r.rel, c.rel) << c.path;
    }
    EXPECT_TRUE(storeResolve("/Qvault/loop", true, store).loop);
}

TEST(BootSummary, SaysWhatEachStoreHolds)
{
    // The second field is the file's text; none is a default state, and the rows below read it as
    // no selection file at all.
    const StoreFileState none, a{StoreKind::regular, "a"}, b{StoreKind::regular, "b"},
        folder{StoreKind::folder, ""};
    // before and after are the box's selection file around the menu's run, store is the user's own
    // copy, write asks for a write-back, and writeBack is the expected decision. With b, then a,
    // and store b, the menu wrote a and it goes back; a, a, b still goes back because the store
    // differs.
    const struct {
        StoreFileState before, after, store;
        bool write;
        const char *says;
        bool writeBack;
    } cases[] = {
        {b, a, b, true, "The menu wrote the selection \"a\".\n", true},
        {a, a, b, true, "The menu left the selection file as it was: \"a\".\n", true},
        {a, a, b, false, "--write writes \"a\" into it", false},
        {b, b, b, true, "Your store has the same, \"b\"; nothing was written.\n", false},
        {none, none, none, true, "Your store has no selection file; there is nothing to write back",
         false},
        {folder, folder, folder, true,
         "a folder where the selection file belongs; the menu wrote none", false},
    };
    for (const auto &c : cases) {
        BootSummaryInput in;
        in.userStore = in.menuRan = true;
        in.boxBefore = c.before;
        in.boxAfter = c.after;
        in.store = c.store;
        in.write = c.write;
        BootSummary said = bootSummary(in);
        EXPECT_NE(said.text.find(c.says), std::string::npos) << said.text;
        EXPECT_EQ(said.writeBack, c.writeBack) << said.text;
        // No row may print an empty quoted selection, which matters for the none and folder rows
        // that carry no text.
        EXPECT_EQ(said.text.find("still holds \"\""), std::string::npos) << said.text;
    }
}

TEST(DeviceSize, FitsTheContent)
{
    // mib is 1048576, so min is 33554432 bytes.
    const uint64_t mib = 1 << 20, min = 32 * mib;
    // A small store keeps the tests' 32 MB and mkfs.ext4's inodes.
    DeviceSize small = deviceSizeFor(StoreMeasure{2 * mib, 100, 2 * mib}, min);
    // With 2 MiB of content the device stays at min, and inodes 0 means no count is chosen.
    EXPECT_EQ(small.bytes, min);
    EXPECT_EQ(small.inodes, 0u);
    // One 40 MB file, several hundred megabytes, thousands of folders.
    for (const StoreMeasure m : {StoreMeasure{40 * mib, 10, 0}, StoreMeasure{300 * mib, 10, 0},
                                 StoreMeasure{3000 * 8192, 6000, 0}}) {
        DeviceSize size = deviceSizeFor(m, min);
        // At least a quarter more than the content: 40 MiB needs 50 MiB, 300 MiB needs 375 MiB,
        // and 24576000 bytes need 30720000.
        EXPECT_GE(size.bytes, m.bytes + m.bytes / 4) << m.bytes;
        // Inodes count whether set or taken as one per 16384 bytes. 6000 entries need 7500, while
        // a 32 MiB device would give only 2048, so that store needs an explicit count or a larger
        // device.
        EXPECT_GE(std::max<uint64_t>(size.inodes, size.bytes / 16384), m.entries + m.entries / 4);
    }
}

} // namespace
