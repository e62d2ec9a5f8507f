// Checks that a translated kelvara report keeps its tables aligned.
//
//   column_check CATALOGUE ENGLISH TRANSLATED
//
// CATALOGUE holds the catalogue's original texts, separated by NUL bytes; ENGLISH and TRANSLATED
// are the same report printed untranslated and translated. A line of the English report that is a
// catalogue text is a title, an underline (hyphens only) or, after an underline, a heading line;
// every other line is a row of the table whose heading stands last above it.
//
// A field of a row starts where a blank is followed by a non-blank. Every field that starts under
// a label of the English heading (before its last label, which opens the free-text column) must
// start under a label of the translated heading too, counted in display columns: the row formats
// pad by bytes, so a heading word with an umlaut that is padded by bytes shows up here. Rows that
// are not aligned in English either (the further query results or usage texts of a client, which
// stand alone from the first column) are not checked. Every heading line must be translated.
//
// Exits 0 when every checked row is aligned and at least one row was checked, 1 when a row or
// heading is out of place, 2 when the input cannot be read.
#include <clocale>
#include <cstdio>
#include <cwchar>
#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Failure {
    std::string what;
};

std::string readFile(const char *path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        throw Failure{std::string("cannot read ") + path};
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::vector<std::string> splitLines(const std::string &text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// The whole-line texts of the catalogue ("CPU\n", a heading), without their newline.
std::set<std::string> catalogueLines(const std::string &catalogue)
{
    std::set<std::string> lines;
    size_t start = 0;
    while (start < catalogue.size()) {
        size_t end = catalogue.find('\0', start);
        if (end == std::string::npos)
            end = catalogue.size();
        std::string text = catalogue.substr(start, end - start);
        if (text.size() > 1 && text.back() == '\n' && text.find('\n') == text.size() - 1)
            lines.insert(text.substr(0, text.size() - 1));
        start = end + 1;
    }
    return lines;
}

// The display columns at which the fields of a line start; tabs advance to the next multiple of 8.
std::vector<int> fieldStarts(const std::string &line)
{
    std::vector<int> starts;
    std::mbstate_t state{};
    const char *p = line.data();
    size_t left = line.size();
    int column = 0;
    bool blankBefore = true;
    while (left > 0) {
        wchar_t wc;
        size_t used = std::mbrtowc(&wc, p, left, &state);
        if (used == static_cast<size_t>(-1) || used == static_cast<size_t>(-2))
            throw Failure{"not valid UTF-8: " + line};
        if (used == 0)
            used = 1;
        bool blank = wc == L' ' || wc == L'\t';
        if (!blank && blankBefore)
            starts.push_back(column);
        if (wc == L'\t') {
            column = (column / 8 + 1) * 8;
        } else {
            int width = ::wcwidth(wc);
            column += width > 0 ? width : 0;
        }
        blankBefore = blank;
        p += used;
        left -= used;
    }
    return starts;
}

// Whether every field of line that starts before the heading's last label starts at a label.
bool alignedUnder(const std::string &line, const std::vector<int> &labels)
{
    std::set<int> at(labels.begin(), labels.end());
    int freeText = labels.empty() ? 0 : labels.back();
    for (int start : fieldStarts(line))
        if (start < freeText && at.count(start) == 0)
            return false;
    return true;
}

bool allHyphens(const std::string &line)
{
    return !line.empty() && line.find_first_not_of('-') == std::string::npos;
}

std::string columns(const std::vector<int> &starts)
{
    std::string text;
    for (int start : starts)
        text += (text.empty() ? "" : " ") + std::to_string(start);
    return text;
}

class Checker {
public:
    Checker(std::set<std::string> catalogue, std::vector<std::string> english,
            std::vector<std::string> translated)
        : catalogue_(std::move(catalogue)), english_(std::move(english)),
          translated_(std::move(translated)) {}

    int run()
    {
        if (english_.size() != translated_.size()) {
            std::cout << "the reports differ in length: " << english_.size() << " lines in English, "
                      << translated_.size() << " translated\n";
            return 1;
        }
        enum { OUTSIDE, HEADING, ROWS } state = OUTSIDE;
        std::vector<size_t> heading;
        for (size_t i = 0; i < english_.size(); i++) {
            const std::string &line = english_[i];
            if (line.empty()) {
                state = OUTSIDE;
                heading.clear();
                continue;
            }
            if (catalogue_.count(line)) {
                if (allHyphens(line)) {
                    // An underline: the heading lines follow it.
                    state = HEADING;
                    heading.clear();
                } else if (state == HEADING) {
                    heading.push_back(i);
                    tables_ += heading.size() == 1;
                    checkHeadingLine(i);
                } else {
                    // A title: a new table begins.
                    state = OUTSIDE;
                    heading.clear();
                }
                continue;
            }
            if (state == HEADING)
                for (size_t h = 0; h + 1 < heading.size(); h++)
                    checkRow(heading[h], heading.back(), "upper heading line");
            state = ROWS;
            if (heading.empty())
                skipped_++;
            else
                checkRow(i, heading.back(), "row");
        }
        std::cout << tables_ << " tables, " << checked_ << " rows aligned, " << errors_
                  << " misaligned, " << skipped_
                  << " lines unchecked (under no heading, or not aligned in English either)\n";
        if (checked_ == 0) {
            std::cout << "no row was checked\n";
            return 1;
        }
        return errors_ == 0 ? 0 : 1;
    }

private:
    void checkHeadingLine(size_t i)
    {
        if (english_[i] == translated_[i]) {
            std::cout << "line " << i + 1 << ": heading not translated: " << english_[i] << "\n";
            errors_++;
        }
    }

    void checkRow(size_t i, size_t headingLine, const char *what)
    {
        std::vector<int> englishLabels = fieldStarts(english_[headingLine]);
        std::vector<int> translatedLabels = fieldStarts(translated_[headingLine]);
        if (!alignedUnder(english_[i], englishLabels)) {
            skipped_++;
            return;
        }
        if (alignedUnder(translated_[i], translatedLabels)) {
            checked_++;
            return;
        }
        errors_++;
        std::cout << "line " << i + 1 << ": " << what << " out of place under its heading\n"
                  << "  heading: " << translated_[headingLine] << "\n"
                  << "           labels at columns " << columns(translatedLabels) << "\n"
                  << "  " << what << ": " << translated_[i] << "\n"
                  << "           fields at columns " << columns(fieldStarts(translated_[i]))
                  << "\n";
    }

    std::set<std::string> catalogue_;
    std::vector<std::string> english_, translated_;
    int tables_ = 0, checked_ = 0, skipped_ = 0, errors_ = 0;
};

}  // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::cerr << "usage: column_check CATALOGUE ENGLISH TRANSLATED\n";
        return 2;
    }
    if (std::setlocale(LC_CTYPE, "C.UTF-8") == nullptr) {
        std::cerr << "column_check: the locale C.UTF-8 is not available\n";
        return 2;
    }
    try {
        Checker checker(catalogueLines(readFile(argv[1])), splitLines(readFile(argv[2])),
                        splitLines(readFile(argv[3])));
        return checker.run();
    } catch (const Failure &failure) {
        std::cerr << "column_check: " << failure.what << "\n";
        return 2;
    }
}
