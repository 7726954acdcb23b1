/*
 * Collects rows of text and renders them as a padded table. Storing a row widens m_widths to its
 * longest cells, and generateReport pads to those widths, so a late long cell also moves the
 * columns of earlier rows. One non-recursive mutex guards the fields: the methods ending in Locked
 * expect it to be held already, which lets addHeaders configure and store in one step.
 */
#include "Mac/Common/Utility/ReportFormatter.h"

#include <algorithm>

ReportFormatter::ReportFormatter() = default;

uint64_t ReportFormatter::textLength(const std::string& text) {
    uint64_t units = 0;
    for (unsigned char c : text) {
        // For example, the two bytes C3 A9 count one unit: C3 adds it and A9 is skipped. The bytes
        // are not validated.
        if ((c & 0xC0) == 0x80) continue;  // continuation byte
        units += (c >= 0xF0) ? 2 : 1;      // a four-byte sequence is a surrogate pair
    }
    return units;
}

bool ReportFormatter::configureColumnsLocked(uint64_t columnCount) {
    // Zero stands for "not set", so configuring zero columns succeeds and leaves the formatter
    // open to a later call.
    if (m_columnCount != 0) return false;
    m_columnCount = columnCount;
    // Drops rows that storeLine took before any column count was set.
    m_reportLines.clear();
    m_widths.assign(columnCount, 0);
    return true;
}

bool ReportFormatter::configureColumns(uint64_t columnCount) {
    std::lock_guard<std::mutex> guard(m_lock);
    return configureColumnsLocked(columnCount);
}

bool ReportFormatter::addHeaders(const Row& headers) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (!configureColumnsLocked(headers.size())) return false;
    storeLineLocked(headers);
    return true;
}

bool ReportFormatter::addLine(const Row& cells) {
    std::lock_guard<std::mutex> guard(m_lock);
    if (m_columnCount == 0 || cells.size() != m_columnCount) return false;
    storeLineLocked(cells);
    return true;
}

void ReportFormatter::storeLine(const Row& row) {
    std::lock_guard<std::mutex> guard(m_lock);
    storeLineLocked(row);
}

void ReportFormatter::storeLineLocked(const Row& row) {
    // A row longer than the column count is kept whole here, but the report prints only its first
    // m_columnCount cells.
    if (m_widths.size() < row.size()) m_widths.resize(row.size(), 0);
    for (size_t i = 0; i < row.size(); ++i) m_widths[i] = std::max(m_widths[i], textLength(row[i]));
    m_reportLines.push_back(row);
}

std::string ReportFormatter::generateReport() const {
    std::lock_guard<std::mutex> guard(m_lock);
    std::string report;
    static const std::string empty;
    for (const Row& row : m_reportLines) {
        for (uint64_t column = 0; column < m_columnCount; ++column) {
            // Rows and widths set directly through the accessors may be short: a missing cell is empty.
            const std::string& cell = column < row.size() ? row[column] : empty;
            const uint64_t width = column < m_widths.size() ? m_widths[column] : 0;
            // With width 5 and margin 2 the target is 8, so a cell of 3 units gets 5 blanks. The
            // last column is padded too.
            const uint64_t target = width + m_columnMargin + 1;
            const uint64_t length = textLength(cell);
            report += cell;
            // Widths set from outside may be narrower than the cell; the test keeps the unsigned
            // subtraction from wrapping, and the cell is written uncut.
            if (length < target) report.append(target - length, ' ');
        }
        report += "\r\n";
    }
    return report;
}

uint64_t ReportFormatter::columnCount() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_columnCount;
}

void ReportFormatter::setColumnCount(uint64_t columnCount) {
    std::lock_guard<std::mutex> guard(m_lock);
    // Unlike configureColumns, this replaces a count already set and keeps the stored rows and
    // widths.
    m_columnCount = columnCount;
}

std::vector<ReportFormatter::Row> ReportFormatter::reportLines() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_reportLines;
}

void ReportFormatter::setReportLines(std::vector<Row> reportLines) {
    std::lock_guard<std::mutex> guard(m_lock);
    // The widths are not measured again for the new rows.
    m_reportLines = std::move(reportLines);
}

std::vector<uint64_t> ReportFormatter::widths() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_widths;
}

void ReportFormatter::setWidths(std::vector<uint64_t> widths) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_widths = std::move(widths);
}

std::vector<uint64_t> ReportFormatter::columnWidths() const { return widths(); }

uint64_t ReportFormatter::columnMargin() const {
    std::lock_guard<std::mutex> guard(m_lock);
    return m_columnMargin;
}

void ReportFormatter::setColumnMargin(uint64_t columnMargin) {
    std::lock_guard<std::mutex> guard(m_lock);
    m_columnMargin = columnMargin;
}
