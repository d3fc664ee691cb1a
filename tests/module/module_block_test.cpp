// The module-wide block read field by field at the catalog's places, and a line to the module's
// list indices and back (1.5 stop bits included, which the tools never set but a module runs).
#include "module/module_block.h"

#include <gtest/gtest.h>

#include "wire/line.h"

namespace kv52::regs {
namespace {

TEST(ModuleBlockTest, FieldsComeFromTheirRegistersPlaces) {
    // 0x001E station, 0x001F baud index, 0x0020 module temperature, 0x0021 ID, 0x0022 stop
    // index, 0x0023 parity index.
    const auto b = ModuleBlockOf({7, 6, 0xFF38, 4711, 1, 2});
    ASSERT_TRUE(b.has_value());
    EXPECT_EQ(*b, (ModuleBlock{7, 6, -200, 4711, 1, 2}));
    EXPECT_EQ(LineText(LineOf(*b)), "19200 8E1.5");
    EXPECT_FALSE(ModuleBlockOf({7, 6, 0, 4711, 1}).has_value());
}

TEST(ModuleBlockTest, ALineGoesToTheModulesIndicesAndBack) {
    for (const LineSettings line :
         {LineSettings{9600, Parity::None, 1}, LineSettings{19200, Parity::Even, 2},
          LineSettings{4800, Parity::Odd, kStopBitsOneAndHalf},
          LineSettings{115200, Parity::None, 2}}) {
        EXPECT_EQ(
            LineOfIndices(BaudIndexOfLine(line), StopIndexOfLine(line), ParityIndexOfLine(line)),
            line)
            << LineText(line);
    }
    EXPECT_EQ(ResetTargetText(), "1, 9600 8N1");
}

}  // namespace
}  // namespace kv52::regs
