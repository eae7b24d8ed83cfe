/*
 * Checks that widening raises a narrow window to 1180 while keeping its height, and that leaving
 * restores the size saved at the first widening. The fake window counts SetSize calls, so writing
 * its size directly plays the user's resize without being counted.
 */
#include "app/wide_mode.h"

#include <gtest/gtest.h>

namespace corvalet::app {
namespace {

struct FakeWindow : WindowCtl {
    platform::WindowSize size;
    int sets = 0;
    platform::WindowSize Size() override { return size; }
    void SetSize(platform::WindowSize s) override {
        size = s;
        ++sets;
    }
};

TEST(WideMode, WidensANarrowWindowAndPutsItBack) {
    WideState wide;
    FakeWindow w;
    w.size = {1100, 700};
    wide.enter(w);
    EXPECT_EQ(w.size, (platform::WindowSize{1180, 700}));
    // The user resizes, then a second widening comes: the first saved size is kept.
    w.size = {1000, 650};
    wide.enter(w);
    EXPECT_EQ(w.size, (platform::WindowSize{1000, 650}));
    wide.exit(w);
    EXPECT_EQ(w.size, (platform::WindowSize{1100, 700}));
    int sets = w.sets;
    wide.exit(w);
    EXPECT_EQ(w.sets, sets) << "a second exit changes nothing";
}

TEST(WideMode, LeavesAWideWindowAlone) {
    // 1180 is the boundary itself. Zero sets after both calls means exit has nothing to restore
    // when enter changed nothing.
    for (int width : {1180, 1300}) {
        WideState wide;
        FakeWindow w;
        w.size = {width, 800};
        wide.enter(w);
        wide.exit(w);
        EXPECT_EQ(w.sets, 0) << width;
        EXPECT_EQ(w.size, (platform::WindowSize{width, 800}));
    }
}

}  // namespace
}  // namespace corvalet::app
