// Texts of the camera's screen read back from a snapshot: a box of the picture cut out, the
// OSD's text colour kept as black on white (so whatever picture lies behind the text does not
// matter), enlarged, and read by tesseract; and the edit distance the reading is judged by.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace camtest {

// The colours of the OSD texts as an ImageMagick test on r, g, b (0..1): the palette's white
// (255, 255, 255) and yellow (255, 237, 32), held close so that a picture behind stays out.
inline constexpr const char* OSD_WHITE_TEXT = "r>0.95&&g>0.95&&b>0.95";
inline constexpr const char* OSD_YELLOW_TEXT = "r>0.95&&abs(g-0.93)<0.04&&abs(b-0.125)<0.06";

// The burnt-in date stamp of a recorded picture as an ImageMagick filter: the stamp is blue, so its
// blue-difference channel, turned dark on light and cut to black and white once enlarged four
// times, keeps the letters and drops the road's grey texture, whatever the exposure makes of the
// road; a closing joins the broken strokes the threshold leaves in the small digits, which tesseract
// otherwise reads a 5 as a 3 in. (-quality 1: the pictures are written without compression, which ImageMagick otherwise
// spends more time on than on making them; their pixels are the same.)
inline constexpr const char* STAMP_TO_BLACK_ON_WHITE = " -colorspace YCbCr -channel B -separate +channel -negate "
                                                       "-normalize -filter Lanczos -resize 400% -threshold 50% "
                                                       "-morphology Close Disk:2 -quality 1 ";

// The text tesseract reads in box (an ImageMagick geometry "WxH+X+Y") of png, with the pixels of
// colour as the text; lang "eng", "rus", ...; the enlarged picture is left in work_png.
inline std::string screen_text(const std::string& png, const std::string& box, const char* colour,
                               const std::string& lang, const std::string& work_png)
{
    // The LCD halves the OSD's height: enlarged twice as much upwards the letters keep their shape.
    const std::string prep = "convert '" + png + "' -crop " + box + " +repage -fx '(" + colour +
                             ")?0:1' -scale 300%x600% '" + work_png + "' 2>/dev/null";
    if (std::system(prep.c_str()) != 0)
        return "";
    std::string out;
    // One thread: tesseract's OpenMP workers spin for seconds on a busy machine for one line of text.
    if (FILE* p = ::popen(("OMP_THREAD_LIMIT=1 tesseract '" + work_png + "' - --psm 7 -l " + lang + " 2>/dev/null").c_str(), "r")) {
        std::array<char, 1024> buf{};
        for (size_t n; (n = std::fread(buf.data(), 1, buf.size(), p)) > 0;)
            out.append(buf.data(), n);
        ::pclose(p);
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == ' ' || out.back() == '\f'))
        out.pop_back();
    return out;
}

// The code points of a UTF-8 text (a broken sequence counts byte by byte).
inline std::u32string code_points(const std::string& s)
{
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        const unsigned char c = static_cast<unsigned char>(s[i]);
        const size_t n = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
        char32_t cp = n == 1 ? c : c & (0x3f >> (n - 1));
        bool ok = i + n <= s.size();
        for (size_t k = 1; ok && k < n; ++k) {
            const unsigned char d = static_cast<unsigned char>(s[i + k]);
            ok = (d & 0xc0) == 0x80;
            cp = cp << 6 | (d & 0x3f);
        }
        out.push_back(ok ? cp : char32_t(c));
        i += ok ? n : 1;
    }
    return out;
}

// Levenshtein distance in code points.
inline size_t edit_distance(const std::string& a8, const std::string& b8)
{
    const std::u32string a = code_points(a8), b = code_points(b8);
    std::vector<size_t> row(b.size() + 1);
    for (size_t j = 0; j <= b.size(); ++j)
        row[j] = j;
    for (size_t i = 1; i <= a.size(); ++i) {
        size_t diag = row[0];
        row[0] = i;
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t up = row[j];
            row[j] = std::min({row[j] + 1, row[j - 1] + 1, diag + (a[i - 1] == b[j - 1] ? 0 : 1)});
            diag = up;
        }
    }
    return row[b.size()];
}

// The text of an OSD string in one language ("en", "ru", ...) from the resource builder's table
// (tools/resbuild/strings.tsv), the row found by the cell of a column (0 the string's number, 1
// its key); "" when the table has none.
inline std::string osd_string_where(const std::string& tsv, size_t column, const std::string& value,
                                    const std::string& language)
{
    std::ifstream in(tsv);
    std::vector<std::string> head;
    for (std::string line; std::getline(in, line);) {
        if (line.empty() || line[0] == '#')
            continue;
        std::vector<std::string> cells;
        std::istringstream row(line);
        for (std::string c; std::getline(row, c, '\t');)
            cells.push_back(c);
        if (head.empty()) {
            head = cells;
            continue;
        }
        if (cells.size() > 1 && cells[column] == value)
            for (size_t i = 2; i < head.size() && i < cells.size(); ++i)
                if (head[i] == language)
                    return cells[i];
    }
    return "";
}

// By its key.
inline std::string osd_string(const std::string& tsv, const std::string& key, const std::string& language)
{
    return osd_string_where(tsv, 1, key, language);
}

// By its number, as the camera names it.
inline std::string osd_string(const std::string& tsv, uint32_t id, const std::string& language)
{
    return osd_string_where(tsv, 0, std::to_string(id), language);
}

} // namespace camtest
