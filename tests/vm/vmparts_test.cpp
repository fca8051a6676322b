// The host side's reading rules: screendumps, the 565 comparison, the ext4
// superblock's UUID, the inits' console reports, module dependencies and the
// kit file that vm-prepare.sh writes.
#include "vmbox.h"

#include <gtest/gtest.h>

#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace
{

// Copies each char of the string into a byte vector; the literals passed here hold no zero byte,
// so none is cut short by the std::string constructor.
std::vector<uint8_t> bytes(const std::string &s)
{
    return std::vector<uint8_t>(s.begin(), s.end());
}

TEST(Screendump, ReadsP6WithCommentsAndRefusesBrokenOnes)
{
    Picture p;
    // A "#" comment line sits between the magic and the size, and the 2x1 picture at maxval 255 is
    // followed by exactly 6 RGB bytes.
    ASSERT_TRUE(
        ppm_parse(bytes(std::string("P6\n# qemu\n2 1\n255\n") + "\x01\x02\x03\xfa\xfb\xfc"), &p));
    EXPECT_EQ(p.width, 2);
    EXPECT_EQ(p.height, 1);
    EXPECT_EQ(p.rgb, bytes("\x01\x02\x03\xfa\xfb\xfc"));
    // Each case must be refused; "what" labels the failing case in the test output.
    struct Bad {
        const char *what;
        std::string data;
    } bad[] = {{"P3 text form", "P3\n1 1\n255\n1 2 3\n"},
               {"pixels cut short", "P6\n2 2\n255\n\x01\x02\x03"},
               {"16-bit samples", "P6\n1 1\n65535\n\x01\x02\x03\x04\x05\x06"},
               {"no size", "P6\n"},
               {"size not a number", "P6\n2x 1\n255\n\x01\x02\x03\x04\x05\x06"}};
    // The same Picture is reused for every case, because only the return value is checked.
    for (const Bad &b : bad)
        EXPECT_FALSE(ppm_parse(bytes(b.data), &p)) << b.what;
}

TEST(Screendump, ComparesAfterQuantisingTo565)
{
    // (0,0,80) as 565 reads back as (0,0,82): the same colour.
    std::vector<uint8_t> drawn = {0, 0, 80, 255, 255, 255, 8, 4, 8};
    // The third pixel is the same colour too: 8 and 15 share their top five bits (00001), and
    // green 4 and 7 share their top six (000001).
    std::vector<uint8_t> dumped = {0, 0, 82, 255, 255, 255, 15, 7, 15};
    EXPECT_EQ(compare565(3, 1, drawn, dumped), "");
    // A step in the top bits of any channel is a different colour.
    for (int channel = 0; channel < 3; channel++) {
        std::vector<uint8_t> other = dumped;
        // These are the smallest changes that alter the top bits of the white middle pixel: 247 is
        // 11110111 against 255's top five bits 11111, and green 251 is 11111011 against 255's top
        // six bits 111111.
        other[3 + channel] = channel == 1 ? 251 : 247;
        std::string diff = compare565(3, 1, drawn, other);
        // The report gives the count of differing pixels and the first one as (x,y), here column 1
        // of row 0.
        EXPECT_NE(diff.find("1 pixels differ; the first at (1,0)"), std::string::npos)
            << channel << ": " << diff;
    }
    // Six bytes hold two pixels, not the 3x1 that was drawn.
    EXPECT_NE(compare565(3, 1, drawn, std::vector<uint8_t>(6)).find("sizes differ"),
              std::string::npos);
}

TEST(Ext4, UuidFromTheSuperblockOfARealImage)
{
    const char *tmp = getenv("TMPDIR");
    // Falls back to /tmp when TMPDIR is unset or empty.
    std::string file = std::string(tmp && *tmp ? tmp : "/tmp") + "/vmparts-ext4.XXXXXX";
    std::vector<char> tmpl(file.begin(), file.end());
    tmpl.push_back('\0');
    // mkstemp rewrites the XXXXXX in place, so it needs this writable, NUL-terminated copy of the
    // name.
    int fd = mkstemp(tmpl.data());
    ASSERT_GE(fd, 0) << tmpl.data();
    // Only the name is needed, because mkfs.ext4 writes the file itself.
    close(fd);
    std::string image = tmpl.data();
    std::string command =
        "mkfs.ext4 -q -F -U 0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d " + image + " 2M > /dev/null 2>&1";
    ASSERT_EQ(system(command.c_str()), 0) << "mkfs.ext4 (e2fsprogs) failed";
    std::ifstream in(image, std::ios::binary);
    // The ext4 superblock begins at byte 1024, so the first 2048 bytes hold all of it.
    std::vector<uint8_t> head(2048);
    in.read(reinterpret_cast<char *>(head.data()), head.size());
    unlink(image.c_str());
    EXPECT_EQ(ext4_uuid(head), "0a1b2c3d-4e5f-4a6b-8c7d-9e0f1a2b3c4d");
    // The ext4 magic sits 56 bytes into the superblock, at 1024 + 56 = 1080.
    head[1080] = 0; // no ext4 magic
    EXPECT_EQ(ext4_uuid(head), "");
    // An all-zero buffer carries no magic either.
    EXPECT_EQ(ext4_uuid(std::vector<uint8_t>(1100)), "");
}

TEST(Disks, VfatSerialAsBlkidNamesIt)
{
    for (const char *fat : {"16", "32"}) {
        // The pid in the name keeps concurrent runs apart; rm -f clears a leftover image before
        // mkfs.vfat -C creates it.
        std::string image = "/tmp/vmparts-vfat." + std::to_string(getpid()) + ".img";
        std::string command = std::string("rm -f ") + image + " && mkfs.vfat -C -F " + fat +
                              " -i 1234abcd " + image + " 40000 > /dev/null 2>&1";
        ASSERT_EQ(system(command.c_str()), 0) << "mkfs.vfat (dosfstools) failed";
        std::ifstream in(image, std::ios::binary);
        std::vector<uint8_t> head(2048);
        in.read(reinterpret_cast<char *>(head.data()), head.size());
        unlink(image.c_str());
        // blkid writes the volume id as two groups of four uppercase hex digits joined by a dash.
        EXPECT_EQ(vfat_uuid(head), "1234-ABCD") << "FAT" << fat;
        // A FAT image must not be taken for ext4.
        EXPECT_EQ(ext4_uuid(head), "") << "FAT" << fat;
        // Bytes 510 and 511 hold the boot sector signature, and clearing one makes the serial
        // unreadable.
        head[510] = 0;
        EXPECT_EQ(vfat_uuid(head), "") << "FAT" << fat;
    }
}

TEST(Reports, OneReportPerInitFromTheSerialLog)
{
    // Lines end in CRLF or LF, and lines without the VMREPORT prefix are not part of any report.
    std::string serial = "[    1.0] kernel line\r\n"
                         "VMREPORT pid 9\r\n" // before any init: ignored
                         "VMREPORT init flash\r\n"
                         "VMREPORT pid 1\r\n"
                         "VMREPORT argv /sbin/init.sysvinit \r\n"
                         "VMREPORT root flash\r\n"
                         "VMREPORT selection\r\n"
                         "VMREPORT store .quillon\r\n"
                         "VMREPORT store img a\r\n"
                         "VMREPORT mount proc /proc proc rw 0 0\r\n"
                         "VMREPORT end\r\n"
                         "VMREPORT init img\n"
                         "VMREPORT pid 1\n";
    // A report opens at "init <name>" and closes at "end".
    std::vector<InitReport> r = vm_reports(serial);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[0].name, "flash");
    EXPECT_EQ(r[0].pid, "1");
    // The value is kept as written, trailing space included.
    EXPECT_EQ(r[0].argv, "/sbin/init.sysvinit ");
    EXPECT_EQ(r[0].root, "flash");
    // A key given with no value reads as empty.
    EXPECT_EQ(r[0].selection, "");
    EXPECT_EQ(r[0].store, (std::vector<std::string>{".quillon", "img a"}));
    EXPECT_EQ(r[0].mounts, (std::vector<std::string>{"proc /proc proc rw 0 0"}));
    EXPECT_TRUE(r[0].complete);
    EXPECT_EQ(r[1].name, "img");
    // A report cut off before "end" is still returned, marked incomplete.
    EXPECT_FALSE(r[1].complete);
}

TEST(Modules, DependenciesBeforeTheModulesThatNeedThem)
{
    std::string dep = "kernel/fs/ext4/ext4.ko: kernel/lib/crc16.ko kernel/fs/mbcache.ko "
                      "kernel/fs/jbd2/jbd2.ko\n"
                      "kernel/fs/jbd2/jbd2.ko:\n"
                      "kernel/fs/mbcache.ko:\n"
                      "kernel/lib/crc16.ko:\n"
                      "kernel/drivers/virtio/virtio_pci.ko: kernel/drivers/virtio/virtio_ring.ko "
                      "kernel/drivers/virtio/virtio.ko\n"
                      "kernel/drivers/virtio/virtio_ring.ko: kernel/drivers/virtio/virtio.ko\n"
                      "kernel/drivers/virtio/virtio.ko:\n"
                      "kernel/drivers/block/virtio_blk.ko: kernel/drivers/virtio/virtio_ring.ko "
                      "kernel/drivers/virtio/virtio.ko\n"
                      "kernel/crypto/crc32c-generic.ko:\n";
    // Names use underscores where file names may use hyphens (crc32c_generic matches
    // crc32c-generic.ko), and "nosuch", which has no entry, yields nothing.
    std::vector<std::string> got =
        module_closure(dep, {"virtio_pci", "virtio_blk", "crc32c_generic", "ext4", "nosuch"});
    // Each module comes after its dependencies and appears once: virtio.ko comes before
    // virtio_ring.ko, which needs it, and is not repeated for virtio_blk. ext4's dependencies come
    // in the reverse of their modules.dep order.
    EXPECT_EQ(got, (std::vector<std::string>{
                       "kernel/drivers/virtio/virtio.ko", "kernel/drivers/virtio/virtio_ring.ko",
                       "kernel/drivers/virtio/virtio_pci.ko", "kernel/drivers/block/virtio_blk.ko",
                       "kernel/crypto/crc32c-generic.ko", "kernel/fs/jbd2/jbd2.ko",
                       "kernel/fs/mbcache.ko", "kernel/lib/crc16.ko", "kernel/fs/ext4/ext4.ko"}));
}

TEST(Kit, EveryValueNamedAndItsFilePresent)
{
    // Every file-valued key points at this binary, which surely exists, and MODULES points at the
    // existing folder /proc.
    std::string self = "/proc/self/exe";
    std::string full = "QUILLON_VM_RELEASE=6.1.0-1-4kc-malta\n"
                       "QUILLON_VM_KERNEL=" +
                       self + "\nQUILLON_VM_MODULES=/proc\nQUILLON_VM_REMOTE_MODULE=" + self +
                       "\nQUILLON_VM_FB_MODULE=" + self + "\nQUILLON_VM_BUSYBOX=" + self +
                       "\nQUILLON_VM_BOOTINIT=" + self + "\nQUILLON_VM_QUISEL=" + self +
                       "\nQUILLON_VM_FBDRIVER=" + self + "\nQUILLON_VM_QVAULT=" + self +
                       "\nQUILLON_VM_LIBDIRS=/a:/b\n";
    VmKit kit;
    std::string error;
    ASSERT_TRUE(vm_kit_parse(full, &kit, &error)) << error;
    EXPECT_EQ(kit.release, "6.1.0-1-4kc-malta");
    // LIBDIRS is split at each colon.
    EXPECT_EQ(kit.libDirs, (std::vector<std::string>{"/a", "/b"}));
    // The Debian image comes later and only its tests need it.
    EXPECT_EQ(kit.debian, "");
    ASSERT_TRUE(vm_kit_parse(full + "QUILLON_VM_DEBIAN=/cache/debian.tar\n", &kit, &error));
    EXPECT_EQ(kit.debian, "/cache/debian.tar");
    std::string missingFile = full;
    // 18 is the length of "QUILLON_VM_QUISEL=", so only the path after it is replaced.
    missingFile.replace(missingFile.find("QUILLON_VM_QUISEL=") + 18, self.size(), "/nonexistent");
    EXPECT_FALSE(vm_kit_parse(missingFile, &kit, &error));
    EXPECT_NE(error.find("QUILLON_VM_QUISEL"), std::string::npos) << error;
    // Dropping the first line removes only the RELEASE entry.
    std::string noRelease = full.substr(full.find('\n') + 1);
    EXPECT_FALSE(vm_kit_parse(noRelease, &kit, &error));
    EXPECT_NE(error.find("QUILLON_VM_RELEASE"), std::string::npos) << error;
    EXPECT_FALSE(vm_kit_load("/nonexistent/vm.env", &kit, &error));
    // A missing kit file yields an error that names the script which writes the kit.
    EXPECT_NE(error.find("scripts/vm-prepare.sh"), std::string::npos) << error;
}

// The scripts that change into the project folder (demo.sh, vm-boot.sh)
// first make the relative paths a user gives name files of the folder the
// command was run in.
TEST(Scripts, RelativePathsNameFilesOfTheCallersFolder)
{
    char tmpl[] = "/tmp/callerpaths.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    const std::string here = tmpl;
    // path_options lists the options whose values are paths. Only the relative values after those
    // options are prefixed: the absolute /abs and the value of --until stay as they are. printf
    // brackets each argument, so "a b" shows as one word.
    const std::string command =
        "cd " + here +
        " && sh -c 'set -eu; set -- --keys ok --store st.img --out \"a b\" "
        "--until x --store /abs; path_options=\"--store --out\"; . " QUILLON_SOURCE_DIR
        "/scripts/callerpaths.sh; printf \"[%s]\" \"$@\"'";
    FILE *p = popen(command.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[1024] = {};
    // The buffer is zeroed and keeps one byte spare, so at most 1023 bytes are read.
    size_t n = fread(buf, 1, sizeof buf - 1, p);
    pclose(p);
    // Removes the folder, which is empty by this point.
    rmdir(tmpl);
    EXPECT_EQ(std::string(buf, n), "[--keys][ok][--store][" + here + "/st.img][--out][" + here +
                                       "/a b][--until][x][--store][/abs]");
}

} // namespace
