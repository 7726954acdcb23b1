/*
 * Checks the text table that ReportFormatter builds: column widths, margins, line ends, refused
 * rows and the counting of text length. The tests fix the column count first, through addHeaders
 * or configureColumns, then add rows and compare the whole report, so a single wrong space fails
 * them.
 */
#include "Mac/Common/Utility/ReportFormatter.h"

#include <gtest/gtest.h>

namespace {

TEST(ReportFormatter, PadsEveryCellToWidthPlusMarginPlusOneAndEndsLinesWithCrLf) {
    ReportFormatter formatter;
    ASSERT_TRUE(formatter.addHeaders({"A", "Name"}));
    ASSERT_TRUE(formatter.addLine({"12345", "xy"}));

    // A width is the longest cell of its column, headers included: "12345" gives 5 and "Name"
    // gives 4. With the margin of 2 the cells become 5 + 2 + 1 = 8 and 4 + 2 + 1 = 7 characters
    // long.
    EXPECT_EQ(formatter.columnWidths(), (std::vector<uint64_t>{5, 4}));
    EXPECT_EQ(formatter.generateReport(),
              "A       Name   \r\n"
              "12345   xy     \r\n");
}

TEST(ReportFormatter, MarginIsConfigurable) {
    struct Case {
        uint64_t margin;
        const char* report;
    };
    // Both columns are 2 wide, so the cells are 3, 5 and 8 characters long for margins 0, 2 and 5.
    const Case cases[] = {
        {0, "ab x  \r\nc  yy \r\n"},
        {2, "ab   x    \r\nc    yy   \r\n"},
        {5, "ab      x       \r\nc       yy      \r\n"},
    };
    for (const Case& c : cases) {
        ReportFormatter formatter;
        EXPECT_EQ(formatter.columnMargin(), 2u);
        formatter.setColumnMargin(c.margin);
        ASSERT_TRUE(formatter.configureColumns(2));
        ASSERT_TRUE(formatter.addLine({"ab", "x"}));
        ASSERT_TRUE(formatter.addLine({"c", "yy"}));
        EXPECT_EQ(formatter.generateReport(), c.report) << "margin " << c.margin;
    }
}

TEST(ReportFormatter, RefusesRowsOfTheWrongSizeAndRowsBeforeConfiguration) {
    ReportFormatter formatter;
    EXPECT_FALSE(formatter.addLine({"early"}));
    EXPECT_EQ(formatter.generateReport(), "");

    ASSERT_TRUE(formatter.addHeaders({"H1", "H2"}));
    // The report with only the header line, to show that refused rows leave no trace.
    const std::string before = formatter.generateReport();
    EXPECT_FALSE(formatter.addLine({"a", "b", "c"}));
    EXPECT_FALSE(formatter.addLine({"a"}));
    EXPECT_EQ(formatter.generateReport(), before);
    EXPECT_EQ(formatter.reportLines().size(), 1u);
}

TEST(ReportFormatter, ColumnCountIsSetOnlyOnce) {
    ReportFormatter formatter;
    ASSERT_TRUE(formatter.configureColumns(3));
    EXPECT_FALSE(formatter.configureColumns(2));
    EXPECT_FALSE(formatter.addHeaders({"a", "b"}));
    EXPECT_EQ(formatter.columnCount(), 3u);
    EXPECT_TRUE(formatter.reportLines().empty());

    // A count of zero leaves the formatter unconfigured.
    ReportFormatter zero;
    // The call succeeds but fixes nothing, which is why the next one may still set the count to 2.
    EXPECT_TRUE(zero.configureColumns(0));
    EXPECT_TRUE(zero.configureColumns(2));
    EXPECT_EQ(zero.columnCount(), 2u);
}

TEST(ReportFormatter, EmptyFormatterGivesEmptyReport) {
    ReportFormatter formatter;
    EXPECT_EQ(formatter.generateReport(), "");
    ASSERT_TRUE(formatter.configureColumns(2));
    EXPECT_EQ(formatter.generateReport(), "");
}

TEST(ReportFormatter, WidthsCountUtf16Units) {
    struct Case {
        const char* text;
        uint64_t units;
    };
    const Case cases[] = {
        {"", 0},
        {"abc", 3},
        {"\xC3\xA9t\xC3\xA9", 3},  // été
        {"\xE2\x8F\xB1", 1},       // U+23F1
        {"\xF0\x9F\x98\x80x", 3},  // U+1F600 is a surrogate pair
    };
    for (const Case& c : cases) EXPECT_EQ(ReportFormatter::textLength(c.text), c.units) << c.text;

    ReportFormatter formatter;
    formatter.setColumnMargin(0);
    ASSERT_TRUE(formatter.configureColumns(2));
    // The first cell is 5 bytes but 3 units, so the column is 3 + 0 + 1 = 4 wide and "ab" gets two
    // spaces; counting bytes would give it four.
    ASSERT_TRUE(formatter.addLine({"\xC3\xA9t\xC3\xA9", "a"}));
    ASSERT_TRUE(formatter.addLine({"ab", "b"}));
    EXPECT_EQ(formatter.generateReport(), "\xC3\xA9t\xC3\xA9 a \r\nab  b \r\n");
}

TEST(ReportFormatter, RowsSetThroughAccessorsNeverOverrunColumns) {
    ReportFormatter formatter;
    formatter.setColumnMargin(0);
    ASSERT_TRUE(formatter.configureColumns(3));
    // The first row has one cell where three columns are configured; addLine would refuse it, the
    // setter does not.
    formatter.setReportLines({{"a"}, {"b", "c", "d"}});
    formatter.setWidths({1});
    // Columns without a width are padded to margin + 1 only; a missing cell is blank.
    EXPECT_EQ(formatter.generateReport(), "a   \r\nb cd\r\n");
}

}  // namespace
