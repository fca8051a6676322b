// The remote control's records and the driver's private requests as this
// build sees them. The boxes (32-bit little-endian MIPS) read 16-byte
// event records and send the update switch as 0x80014621; a build for this
// x86-64 machine sees 24 bytes and 0x40014621. Both come from the platform's
// own struct and request macros, never from fixed numbers in the programs.
// The blit request is the one bare number, 0x22 on every ABI.
#include "framebuffer/fb.h"

#include <gtest/gtest.h>

#include <linux/input.h>
#include <string.h>

namespace
{

struct Abi {
    const char *machine;
    size_t eventRecordBytes;
    unsigned long updateSwitchRequest;
    unsigned long blitRequest;
};

const Abi abis[] = {
    {"mipsel-o32", 16, 0x80014621ul, 0x22ul},
    {"x86_64", 24, 0x40014621ul, 0x22ul},
};

#if defined(__mips__) && defined(__MIPSEL__) && _MIPS_SIM == _ABIO32
const char *const thisMachine = "mipsel-o32";
#elif defined(__x86_64__)
const char *const thisMachine = "x86_64";
#else
const char *const thisMachine = "unknown";
#endif

TEST(Abi, RecordSizeAndUpdateRequestOfThisBuild)
{
    const Abi *abi = nullptr;
    for (const Abi &a : abis)
        if (strcmp(a.machine, thisMachine) == 0) abi = &a;
    ASSERT_NE(abi, nullptr) << "no known ABI for this build";
    RecordProperty("machine", thisMachine);
    EXPECT_EQ(sizeof(struct input_event), abi->eventRecordBytes) << thisMachine;
    EXPECT_EQ(fbUpdateSwitchRequest, abi->updateSwitchRequest) << thisMachine;
    // The blit request is the drivers' bare number, not _IO('F', 0x22).
    EXPECT_EQ(fbBlitRequest, abi->blitRequest) << thisMachine;
}

} // namespace
