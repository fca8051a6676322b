/*
 * Runs the whole boot menu from its constructor. It finds up to two remote-control input devices,
 * fills the four info slots from the version and package status files, loads the background PNG
 * once, lists the store's entries and highlights the one the selection file names. It then draws
 * and polls keys until OK is taken or more than ten seconds pass without a redraw. menuLoop moves
 * curImage by one for each up or down key, and drawmenu wraps it into the first ten rows and
 * restarts the timer. missionComplete closes the devices and writes the highlighted name.
 */
#include "quisel.h"

#include "framebuffer/fb.h"
#include "bootinit/paths.h"
#include "bootinit/storefile.h"
#include "picture/png.h"
#include "store.h"

#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

quisel *quisel::instance = nullptr;

quisel *quisel::getInstance()
{
    // The constructor runs the whole menu, so this returns only after the selection has been
    // written.
    if (!instance) instance = new quisel();
    return instance;
}

quisel::quisel()
{
    instance = this;
    imageList.clear();
    curImage = 0;
    fb = new fbClass(paths::framebuffer, paths::console, paths::menuFont);
    // Both slots start at -1 so that findRemoteControls and missionComplete can tell unused slots
    // apart.
    rcFd[0] = rcFd[1] = -1;
    findRemoteControls();
    readVersionLine();
    readPackageVersions();
    // Must come before the first showpic, which draws a picture only when picBuffer is set.
    loadPicture();
    loadImageList();
    // Matches against the names loadImageList just filled, so the order of these two calls
    // matters.
    selCurImage();
    showpic();
    drawmenu();
    menuLoop();
}

// Probes input device 0, 1, 2 and so on until a path is missing or two remotes are kept. slot
// advances only on a kept device, so a rejected device's slot is reused by the next number.
void quisel::findRemoteControls()
{
    int slot = 0;
    for (int n = 0; slot < 2; n++) {
        char path[64];
        snprintf(path, sizeof path, paths::inputPattern, n);
        struct stat st;
        if (stat(path, &st) != 0) break;
        rcFd[slot] = open(path, O_RDONLY | O_NONBLOCK);
        // Intended: no line end; the box's console log keeps these messages run together.
        if (rcFd[slot] < 0) printf("Quillon <open remote control>");
        char name[128] = {};
        // Intended: asked even when the open failed; it fails with EBADF and says so below.
        int got = ioctl(rcFd[slot], EVIOCGNAME(sizeof name), name);
        if (got < 0) printf("EVIOCGNAME failed");
        if (got >= 0 && rcNameIsRemote(name, sizeof name)) {
            slot++;
        } else {
            if (rcFd[slot] >= 0) close(rcFd[slot]);
            rcFd[slot] = -1;
        }
    }
    // The menu still runs without a device: GetRCCode then never takes a record, and the loop ends
    // by the timer.
    if (rcFd[0] == -1) printf("couldnt find usable input device!!!\n");
}

// Takes at most one record per call, from the first device if it has one, else from the second.
// With nothing new it sleeps 100 ms, which paces menuLoop.
int quisel::GetRCCode()
{
    // Kept across calls and shared by both devices. A held key repeats its code with a nonzero
    // value and counts once, until a release (value 0) clears it.
    static uint16_t lastCode = 0;
    struct input_event ev;
    const struct input_event *taken = nullptr;
    if (rcFd[0] != -1 && read(rcFd[0], &ev, sizeof ev) == (ssize_t)sizeof ev)
        taken = &ev;
    else if (rcFd[1] != -1 && read(rcFd[1], &ev, sizeof ev) == (ssize_t)sizeof ev)
        taken = &ev;
    if (rcTakeRecord(taken, &rcCode, &lastCode)) return 1;
    usleep(100000);
    return 0;
}

void quisel::startTimer()
{
    timerStart = time(nullptr);
}

int quisel::checkTimer()
{
    // Seconds are taken apart as time_t: cut to int first, a run across the
    // end of the 32-bit range would overflow.
    return (int)(time(nullptr) - timerStart);
}

void quisel::menuLoop()
{
    do {
        GetRCCode();
        if (rcCode == rcUp || rcCode == rcDown) {
            // On row 0, up gives -1, which drawmenu turns into the last shown row.
            curImage += rcCode == rcUp ? -1 : 1;
            showpic();
            drawmenu();
        }
    } while (checkTimer() <= 10 && rcCode != rcOk);
    missionComplete();
}

void quisel::missionComplete()
{
    fb->SetMode(720, 576, 16);
    fb->blit();
    GetRCCode();
    sleep(1);
    for (int &fd : rcFd) {
        if (fd != -1) close(fd);
        fd = -1;
    }
    // Falls back to flashName when no listed entry has the index curImage.
    std::string name = flashName;
    for (size_t i = 0; i < imageList.size(); i++)
        if ((int)i == curImage) name = imageList[i].name;
    writeSelection(name);
}

void quisel::writeSelection(const std::string &name)
{
    // Nothing is reported when the selection cannot be written.
    selectionWrite(paths::selectionFile, paths::selectionTemp, name);
}

void quisel::readVersionLine()
{
    // Stays empty when the version file cannot be opened, so drawmenu draws an empty first info
    // line.
    infoText[infoVersion][0] = 0;
    FILE *in = OpenStoreFile(paths::versionFile);
    if (!in) return;
    versionLineRead(in, infoText[infoVersion]);
    fclose(in);
}

void quisel::readPackageVersions()
{
    // packageVersionsRead only overwrites the slots it finds, so a missing file or package keeps
    // "[ n/a ]".
    for (int slot = infoKernel; slot <= infoSecondStage; slot++)
        snprintf(infoText[slot], infoSlotSize, "[ n/a ]");
    FILE *in = fopen(paths::packageStatus, "r");
    if (!in) return;
    packageVersionsRead(in, infoText);
    fclose(in);
}

// Any failure leaves picBuffer null, and showpic then draws no picture. For example, a 720 x 576
// picture needs 720 * 576 * 3 = 1,244,160 bytes.
void quisel::loadPicture()
{
    const char *path = paths::menuPicture;
    picBuffer = nullptr;
    if (fh_png_id(path) != 1) return;
    int width = 0, height = 0;
    if (fh_png_getsize(path, &width, &height, INT_MAX, INT_MAX) != 0) return;
    size_t bytes = pictureBufferBytes(width, height);
    if (bytes == 0) return;
    unsigned char *buffer = (unsigned char *)malloc(bytes);
    if (!buffer) return;
    if (fh_png_load(path, buffer, width, height) != 0) {
        free(buffer);
        return;
    }
    picBuffer = buffer;
    picWidth = width;
    picHeight = height;
    // The picture never changes: every redraw shows the same conversion.
    fb->keepPicture(picBuffer, picWidth, picHeight);
}

void quisel::loadImageList()
{
    std::vector<std::string> names;
    storeList(paths::store, &names);
    for (const std::string &name : names)
        imageList.push_back(eImage(name));
}

// Without a selection file curImage stays 0; otherwise it is the last match among the first ten
// names, or 0.
void quisel::selCurImage()
{
    FILE *in = OpenStoreFile(paths::selectionFile);
    if (!in) return;
    std::string name = selectionRead(in);
    fclose(in);
    std::vector<std::string> names;
    for (const eImage &image : imageList)
        names.push_back(image.name);
    curImage = selectionIndex(name, names);
}

void quisel::showpic()
{
    fb->SetMode(720, 576, 16);
    if (picBuffer) fb->fb_display(picBuffer, nullptr, picWidth, picHeight, 0, 0, 0, 0);
}

void quisel::drawmenu()
{
    startTimer();
    int last = (int)imageList.size() - 1;
    if (last > shownEntries - 1) last = shownEntries - 1;
    // Wraps the index: past the last row it goes to 0, and below 0 it goes to the last row.
    if (curImage > last)
        curImage = 0;
    else if (curImage < 0)
        curImage = last;
    // Row i has its bar at y = 50 + 28i and its text at 70 + 28i, so row 2 is drawn at 106 and
    // 126.
    for (int i = 0; i <= last; i++) {
        if (i == curImage) fb->FillRect(100, 50 + 28 * i, 500, 26, 0, 0, 255);
        fb->RenderString(imageList[i].name, 100, 70 + 28 * i, 600, 0, 18, 255, 255, 255);
    }
    fb->RenderString(infoText[infoVersion], 70, 350, 500, 0, 14, 255, 255, 255);
    fb->RenderString(infoPackageLabels[0], 70, 380, 200, 0, 12, 255, 255, 255);
    fb->RenderString(infoText[infoKernel], 400, 380, 250, 2, 12, 0, 255, 0);
    fb->RenderString(infoPackageLabels[1], 70, 405, 200, 0, 12, 255, 255, 255);
    fb->RenderString(infoText[infoDrivers], 400, 405, 250, 2, 12, 0, 255, 0);
    fb->RenderString(infoPackageLabels[2], 70, 430, 300, 0, 12, 255, 255, 255);
    fb->RenderString(infoText[infoSecondStage], 400, 430, 250, 2, 12, 0, 255, 0);
    fb->blit();
}
