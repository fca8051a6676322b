// The store tool against the real programs on the same stores: in the box,
// the real bootinit mounts the store and starts the "menu", which first runs
// qvault on the mounted store and then the real menu, which takes OK at
// once. What the tool predicted (the entry pre-selected, the init that
// takes over) must be what the programs did. And "qvault set" in place of
// the menu must make the boot selector boot the entry it set.
#include "bootinit/paths.h"
#include "box.h"

#include <gtest/gtest.h>

#include <linux/input.h>

#include <functional>
#include <string>
#include <vector>

namespace
{

const char *const uuid = "6a7b8c9d-0000-4000-8000-00000000c0de";
const char *const qvault = "/usr/bin/qvault";
const char *const realMenu = "/usr/bin/quisel";

// The value of "key": in a JSON text, from the first occurrence after `from`.
std::string jsonValue(const std::string &text, const std::string &key, size_t from = 0)
{
    size_t at = text.find("\"" + key + "\": ", from);
    if (at == std::string::npos) return "";
    at += key.size() + 4;
    size_t end = text[at] == '"' ? text.find('"', at + 1) + 1 : text.find_first_of(",}", at);
    return text.substr(at, end - at);
}

// The pre-selected entry's name and predicted boot from "qvault check --json".
void predicted(const std::string &report, std::string *name, std::string *boots)
{
    size_t at = report.find("\"preselected\": true");
    ASSERT_NE(at, std::string::npos) << report;
    size_t entry = report.rfind("{\"row\"", at);
    *name = jsonValue(report, "name", entry);
    *boots = jsonValue(report, "boots", entry);
}

struct StoreCase {
    const char *what;
    std::function<void(Box &, Device &)> setup;
};

void PrintTo(const StoreCase &c, std::ostream *os)
{
    *os << c.what;
}

class SameStore : public ::testing::TestWithParam<StoreCase>
{
};

// A box whose store device holds img-a and img-b, the selection naming img-b.
Device &standardStore(Box &box)
{
    Device &disk = box.device(uuid);
    disk.store("img-b\n");
    disk.image("img-a");
    disk.image("img-b");
    box.copy(QVAULT_BINARY, qvault);
    return disk;
}

TEST_P(SameStore, TheToolPredictsWhatTheProgramsDo)
{
    Box box;
    ASSERT_TRUE(box.ready()) << box.error();
    box.menu();
    box.keys("ok", 1.0, 0.8);
    ASSERT_TRUE(box.ready()) << box.error();
    box.copy(boxMenu, realMenu);
    box.file(paths::menuProgram,
             std::string("#!/bin/sh\n") + qvault + " check --json > /qvault.json\nexec " +
                 realMenu + "\n",
             0755);
    Device &disk = standardStore(box);
    GetParam().setup(box, disk);

    BoxResult r = box.boot();
    ASSERT_TRUE(r.ran()) << r.error << r.trace();
    const std::string report = box.read("/qvault.json");
    ASSERT_NE(report.find("\"found\": true"), std::string::npos) << report << r.console;
    std::string name, boots;
    predicted(report, &name, &boots);
    // OK at once writes the pre-selected entry...
    EXPECT_EQ("\"" + disk.readAfterRun("/Qvault/.quillon") + "\"", name) << report;
    // ...and the boot of that entry is the one predicted.
    ASSERT_NE(r.init(), nullptr) << r.trace();
    const std::string root = r.init()->get("root");
    EXPECT_EQ(boots == "\"image\"" ? "image " + name.substr(1, name.size() - 2) : "flash", root)
        << report;
}

INSTANTIATE_TEST_SUITE_P(
    Stores, SameStore,
    ::testing::Values(
        StoreCase{"plain", [](Box &, Device &) {}},
        StoreCase{"selection names no entry",
                  [](Box &, Device &d) { d.file("/Qvault/.quillon", "gone\n"); }},
        StoreCase{"image without init",
                  [](Box &, Device &d) { d.remove("/Qvault/img-b/sbin/init.sysvinit"); }},
        StoreCase{"image whose dev leads out",
                  [](Box &, Device &d) {
                      d.remove("/Qvault/img-b/dev");
                      d.link("/sbin", "/Qvault/img-b/dev");
                  }},
        StoreCase{"media place bound to the flash",
                  [](Box &b, Device &d) {
                      b.file("/media/usb/Qvault/.quillon", "Flash");
                      d.remove("/Qvault/img-b/media/usb");
                      d.link("/etc", "/Qvault/img-b/media/usb");
                  }},
        StoreCase{"the selection comes after the tenth entry",
                  [](Box &, Device &d) {
                      for (int i = 0; i < 10; i++)
                          d.image("more-" + std::to_string(i));
                      d.image("last");
                      d.file("/Qvault/.quillon", "last");
                  }},
        StoreCase{"a name with a line end", [](Box &, Device &d) { d.image("img-b\nx"); }},
        StoreCase{"full medium", [](Box &, Device &d) { d.fill(Device::fillBlocks); }}),
    [](const ::testing::TestParamInfo<StoreCase> &info) {
        std::string name;
        for (char c : std::string(info.param.what))
            name += isalnum((unsigned char)c) ? c : '_';
        return name;
    });

// "qvault set" in place of the menu: the boot selector boots what it set,
// and the selection file holds exactly what the menu would have written.
TEST(SetTheNextBoot, TheBootSelectorBootsTheEntrySet)
{
    Box box;
    ASSERT_TRUE(box.ready()) << box.error();
    Device &disk = standardStore(box);
    box.file(paths::menuProgram,
             std::string("#!/bin/sh\n") + qvault + " set img-a > /qvault.out 2>&1\n" + qvault +
                 " set missing >> /qvault.out 2>&1\necho status $? >> /qvault.out\n",
             0755);
    BoxResult r = box.boot();
    ASSERT_TRUE(r.ran()) << r.error << r.trace();
    const std::string out = box.read("/qvault.out");
    EXPECT_EQ(out.rfind("next boot: img-a (row ", 0), 0u) << out;
    EXPECT_NE(out.find("\nqvault: missing is not an entry of /media/quillon/Qvault (see qvault "
                       "list)\nstatus 2\n"),
              std::string::npos)
        << out;
    EXPECT_EQ(disk.readAfterRun("/Qvault/.quillon"), "img-a");
    EXPECT_EQ(disk.typeAfterRun("/Qvault/.quillon.new"), "");
    ASSERT_NE(r.init(), nullptr) << r.trace();
    EXPECT_EQ(r.init()->get("root"), "image img-a");
}

} // namespace
