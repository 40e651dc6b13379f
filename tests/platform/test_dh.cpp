// Denavit-Hartenberg link tables from a robot group's parameters.
#include "test_parameters_fixture.hpp"

#include "getDhParameters.h"

namespace
{

using gp_test::ControllerTest;

// Checks GP_getDhParameters, which fills an eight-link table from a group's model number, link
// lengths and joint offsets. Each test writes controller parameters into the simulator, passes in
// a record filled with a byte pattern and compares the links through this helper. The library
// takes a group index from 0, while the parameters are addressed with group 1 for the same robot.
// The return value separates three outcomes: 0 for a filled table, -1 for an unknown model with a
// cleared table, and 1 for a failed read with the record left alone.
void expectLink(const DH_LINK& l, float theta, float d, float a, float alpha)
{
    EXPECT_FLOAT_EQ(l.theta, theta);
    EXPECT_FLOAT_EQ(l.d, d);
    EXPECT_FLOAT_EQ(l.a, a);
    EXPECT_FLOAT_EQ(l.alpha, alpha);
}

// A record with no zero bytes, so that a link the library should have cleared or written cannot
// pass by having been zero already.
DH_PARAMETERS garbage()
{
    DH_PARAMETERS dh;
    std::memset(&dh, 0x5a, sizeof dh);
    return dh;
}

class DhTest : public ControllerTest
{
};

TEST_F(DhTest, StandardModelsGiveTheCellsLinkTable)
{
    const auto cell = sim::cell::defaultCell();
    const auto& links = cell.groups[0].dh;
    for (int model : {7, 20, 82, 84, 86, 87, 88, 200, 205})
    {
        SCOPED_TRACE(model);
        sim::setSystemParameter(17, 1, 0, model);
        DH_PARAMETERS dh = garbage();
        ASSERT_EQ(GP_getDhParameters(0, &dh), 0);
        for (int i = 0; i < 6; ++i)
            expectLink(dh.link[i], static_cast<float>(links[i].theta), static_cast<float>(links[i].d),
                       static_cast<float>(links[i].a), static_cast<float>(links[i].alpha));
        // A six-axis robot leaves the last two links, and they must be zeroed rather than skipped.
        for (int i = 6; i < 8; ++i)
            expectLink(dh.link[i], 0, 0, 0, 0);
    }
}

TEST_F(DhTest, ModelSpecialCasesAndUnknownModels)
{
    struct Row
    {
        const char* what;
        int model;
        int32_t offsets[3]; // ROxG 31, 32, 34 (0.001 degree)
        int result;
        float theta1, theta2, theta4;
    };
    // Link 1 starts from a fixed 90 degrees: an offset of 1500 gives 90 + 1.5 = 91.5. With -90000
    // it becomes 0, and link 2 is then 0 too, although its own offset of 5000 would have given 5.
    // Model 36 ignores the 12.345 degrees for link 4 and uses -90.
    const Row rows[] = {
        {"offsets add to the fixed angles", 20, {1500, -2500, 4000}, 0, 91.5f, -2.5f, 4.0f},
        {"link 1 at zero clears link 2", 20, {-90000, 5000, 0}, 0, 0.0f, 0.0f, 0.0f},
        {"model 36 turns link 4 by -90", 36, {0, 0, 12345}, 0, 90.0f, 0.0f, -90.0f},
        {"unknown model", 1, {1000, 1000, 1000}, -1, 0.0f, 0.0f, 0.0f},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.what);
        // Parameters persist from row to row, so each row sets the model and all three offsets
        // anew.
        sim::setSystemParameter(17, 1, 0, r.model);
        sim::setSystemParameter(18, 1, 31, r.offsets[0]);
        sim::setSystemParameter(18, 1, 32, r.offsets[1]);
        sim::setSystemParameter(18, 1, 34, r.offsets[2]);
        DH_PARAMETERS dh = garbage();
        ASSERT_EQ(GP_getDhParameters(0, &dh), r.result);
        EXPECT_FLOAT_EQ(dh.link[1].theta, r.theta1);
        EXPECT_FLOAT_EQ(dh.link[2].theta, r.theta2);
        EXPECT_FLOAT_EQ(dh.link[4].theta, r.theta4);
        if (r.result == -1)
        {
            for (const auto& l : dh.link)
                expectLink(l, 0, 0, 0, 0);
        }
    }
}

TEST_F(DhTest, SevenAxisLayout)
{
    for (int model : {164, 165, 171})
    {
        SCOPED_TRACE(model);
        sim::setSystemParameter(17, 1, 0, model);
        // Each length gets its own number as value, so after division by 1000 the expected table
        // shows which parameter landed where: link 0 has d from number 2 and a from number 1. Link
        // 6 takes d from the separate parameter set to 77000.
        for (int n = 1; n <= 16; ++n)
            sim::setSystemParameter(17, 1, n, n * 1000);
        for (int i = 0; i < 8; ++i)
            sim::setSystemParameter(18, 1, 30 + i, i * 1000);
        sim::setSystemParameter(18, 1, 14, 77000);
        DH_PARAMETERS dh = garbage();
        ASSERT_EQ(GP_getDhParameters(0, &dh), 0);
        expectLink(dh.link[0], 0, 2, 1, 90);
        expectLink(dh.link[1], 91, 0, 3, 0);
        // Offset 2 would shift the angle if it were added as for link 1, where 90 + 1 gives 91;
        // here the angle stays at -90.
        expectLink(dh.link[2], -90, 4, 5, -90); // the third link is turned; its lengths stay
        expectLink(dh.link[3], 93, 6, 7, 90);
        expectLink(dh.link[4], 4, 8, 9, -90);
        expectLink(dh.link[5], 5, 10, 11, 90);
        expectLink(dh.link[6], 6, 77, 13, 0);
        expectLink(dh.link[7], 0, 0, 0, 0);
    }
}

// Only the parameters named are readable: every other read fails.
void keepOnlyParameters(int model, bool linkOffsets, bool lastLink)
{
    // Values from the start of the simulator or from the row before would otherwise still answer
    // the reads that are meant to fail.
    sim::clearSystemParameters();
    sim::setSystemParameter(17, 1, 0, model);
    for (int n = 1; n <= 16; ++n)
        sim::setSystemParameter(17, 1, n, n * 1000);
    if (linkOffsets)
    {
        for (int i = 0; i < 8; ++i)
            sim::setSystemParameter(18, 1, 30 + i, i * 1000);
    }
    if (lastLink)
        sim::setSystemParameter(18, 1, 14, 77000);
}

TEST_F(DhTest, FailedReadsLeaveTheRecordAsItWas)
{
    struct Row
    {
        const char* what;
        int model;
        bool linkOffsets, lastLink;
        bool failFirstRead;
    };
    // The first row has all its parameters and needs an injected failure; the other two fail
    // because a parameter is absent.
    const Row rows[] = {
        {"link parameters", 20, true, true, true},
        {"joint offsets", 20, false, true, false},
        {"the 7-axis robot's last link", 164, true, false, false},
    };
    for (const Row& r : rows)
    {
        SCOPED_TRACE(r.what);
        keepOnlyParameters(r.model, r.linkOffsets, r.lastLink);
        if (r.failFirstRead)
            sim::failCall("qvGetSystemPrm", 1);
        DH_PARAMETERS dh = garbage();
        // The copy is compared byte by byte, so even a partial write before the failing read is
        // caught.
        const DH_PARAMETERS before = dh;
        EXPECT_EQ(GP_getDhParameters(0, &dh), 1);
        EXPECT_EQ(std::memcmp(&dh, &before, sizeof dh), 0) << "cleared only once every read succeeded";
    }

    // With every read answered the same record is filled.
    keepOnlyParameters(164, true, true);
    DH_PARAMETERS dh = garbage();
    ASSERT_EQ(GP_getDhParameters(0, &dh), 0);
    expectLink(dh.link[6], 6, 77, 13, 0);
    expectLink(dh.link[7], 0, 0, 0, 0);
    // A negative group index is reported like a failed read, with 1.
    EXPECT_EQ(GP_getDhParameters(-1, &dh), 1);
}

} // namespace
