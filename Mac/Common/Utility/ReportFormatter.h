#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

// Lays out rows of text cells as a plain-text table: fixed-width columns padded with blanks, every line
// ended by CR LF. Used for the text forms of histories and task lists that the control protocol returns.
class ReportFormatter {
public:
    using Row = std::vector<std::string>;

    ReportFormatter();

    // Sets the column count once; false (and no change) when it is already set.
    bool configureColumns(uint64_t columnCount);
    // Configures one column per header and stores the headers as the first row.
    bool addHeaders(const Row& headers);
    // Stores the row when it has exactly columnCount() cells.
    bool addLine(const Row& cells);
    // Widens the columns to the row's cells and appends it.
    void storeLine(const Row& row);
    std::string generateReport() const;

    uint64_t columnCount() const;
    void setColumnCount(uint64_t columnCount);
    std::vector<Row> reportLines() const;
    void setReportLines(std::vector<Row> reportLines);
    std::vector<uint64_t> widths() const;
    void setWidths(std::vector<uint64_t> widths);
    std::vector<uint64_t> columnWidths() const;
    uint64_t columnMargin() const;
    void setColumnMargin(uint64_t columnMargin);

    // Length of a UTF-8 text in UTF-16 code units, the unit column widths are counted in.
    static uint64_t textLength(const std::string& text);

private:
    bool configureColumnsLocked(uint64_t columnCount);
    void storeLineLocked(const Row& row);

    mutable std::mutex m_lock;
    uint64_t m_columnCount = 0;
    std::vector<Row> m_reportLines;
    std::vector<uint64_t> m_widths;
    uint64_t m_columnMargin = 2;
};
