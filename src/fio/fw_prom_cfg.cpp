/*
 * Writes and reads the text form of the sector-media boot record, with one table of keys serving
 * both directions. mkboot prints each key with its fallback value, while prom_cfg_parse splits a
 * text into tokens and stores the value that follows each known key. The fallbacks are used for
 * writing only: parsing does not fill in a key the text lacks, so the caller sets up the record
 * beforehand.
 */
#include "src/fio/fw_prom_cfg.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>
#include <cctype>
#include <iterator>

#include "src/comsvc/printk.h"
#include "src/fio/ff.h"

using fwfmt::sm_boot_param_t;

namespace {

struct prom_key_t {
    const char* key;
    const char* line; // the key with its tabs, then the value's format
    size_t field;
    uint32_t fallback;
};

// The order is that of the lines in the file, and mkboot derives its error codes from the index,
// so moving a row changes what a code means.
constexpr prom_key_t keys[] = {
    {"SDBOOT_START_BLOCK", "SDBOOT_START_BLOCK\t0x%08x\n", sm_boot_param_t::START_BLOCK, 0x00000002},
    {"SDBOOT_BLOCKS", "SDBOOT_BLOCKS\t0x%08x\n", sm_boot_param_t::BLOCKS, 0x00000000},
    {"SDBOOT_MEM_TARGET", "SDBOOT_MEM_TARGET\t0x%08x\n", sm_boot_param_t::MEM_TARGET, 0xc0100000},
    {"SDBOOT_INIT_DELAY", "SDBOOT_INIT_DELAY\t0x%08x\n", sm_boot_param_t::INIT_DELAY, 0x00000100},
    {"SDBOOT_DRAM_CFG", "SDBOOT_DRAM_CFG\t\t0x%08x\n", sm_boot_param_t::DRAM_CFG, 0x1000000a},
    {"SDBOOT_DRAM_MODE", "SDBOOT_DRAM_MODE\t0x%08x\n", sm_boot_param_t::DRAM_MODE, 0x00001652},
    {"SDBOOT_DRAM_EXT_MODE", "SDBOOT_DRAM_EXT_MODE\t0x%08x\n", sm_boot_param_t::DRAM_EXT_MODE, 0x00000004},
    {"SDBOOT_DRAM_TIMING1", "SDBOOT_DRAM_TIMING1\t0x%08x\n", sm_boot_param_t::DRAM_TIMING1, 0x365b663a},
    {"SDBOOT_DRAM_TIMING2", "SDBOOT_DRAM_TIMING2\t0x%08x\n", sm_boot_param_t::DRAM_TIMING2, 0x0000002a},
    {"SDBOOT_DRAM_REF_CTL", "SDBOOT_DRAM_REF_CTL\t0x%08x\n", sm_boot_param_t::DRAM_REF_CTL, 0x00008d2f},
    {"SDBOOT_DLL0", "SDBOOT_DLL0\t\t0x%08x\n", sm_boot_param_t::DLL0, 0x00100620},
    {"SDBOOT_DLL1", "SDBOOT_DLL1\t\t0x%08x\n", sm_boot_param_t::DLL1, 0x00100620},
    {"SDBOOT_DLL_OCD", "SDBOOT_DLL_OCD\t\t0x%08x\n", sm_boot_param_t::DLL_OCD, 0x00000000},
    {"SDBOOT_DDRIO_CALIB", "SDBOOT_DDRIO_CALIB\t0x%08x\n", sm_boot_param_t::DDRIO_CALIB, 0x00000000},
};

bool write_line(ff_file_t* f, const char* text)
{
    const size_t n = std::strlen(text);
    return ff_fwrite(text, 1, uint32_t(n), f) >= 1;
}

// The hexadecimal value of a token: an optional "0x", then digits up to the first non-digit.
uint32_t hex_value(const std::string& t)
{
    size_t i = t.size() > 1 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X') ? 2 : 0;
    // Each digit shifts the value by four bits, so "0x1f" goes 1, then 0x1f. Beyond eight digits
    // the leading ones fall out: 0x123456789 gives 0x23456789. A token without digits gives 0.
    uint32_t v = 0;
    for (; i < t.size() && std::isxdigit(static_cast<unsigned char>(t[i])); ++i) {
        const char c = t[i];
        v = v << 4 | uint32_t(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    return v;
}

} // namespace

int mkboot()
{
    ff_file_t* f = ff_fopen("tavprom.cfg", "w");
    if (!f) {
        printk("mkboot: fopen() error");
        return -1;
    }
    int rc = 0;
    if (!write_line(f, "# TAVROLINX TAVPROM CONFIGURATION FILE\n"))
        rc = -2;
    else if (!write_line(f, "# SECTOR MEDIA BOOT\n\n"))
        rc = -3;
    for (size_t i = 0; i < std::size(keys) && rc == 0; ++i) {
        char line[128];
        std::snprintf(line, sizeof line, keys[i].line, keys[i].fallback);
        // The first two rows share -3 with the second heading line; from there each row has its
        // own code, from -4 for index 2 to -15 for index 13.
        if (!write_line(f, line))
            rc = i < 2 ? -3 : -int(i) - 2;
    }
    if (rc)
        printk("mkboot: fwrite() error");
    ff_fclose(f);
    return rc;
}

int prom_cfg_parse(const char* text, sm_boot_param_t* out)
{
    std::vector<std::string> tokens;
    std::string cur;
    for (const char* p = text; *p; ++p) {
        // A carriage return is no separator and stays in its token, but hex_value stops at it, so
        // "0x2" before a CRLF line end still reads as 2.
        if (std::strchr(" \t\n,", *p)) {
            if (!cur.empty())
                tokens.push_back(std::move(cur));
            cur.clear();
        } else {
            cur += *p;
        }
    }
    if (!cur.empty())
        tokens.push_back(cur);
    // Stops one short of the end because a key needs a token after it. Each token is tried as a
    // key, even one just used as a value, and a repeated key takes its last value. Heading words
    // match no key and are passed over.
    for (size_t i = 0; i + 1 < tokens.size(); ++i)
        for (const prom_key_t& k : keys)
            if (tokens[i] == k.key) {
                printk("find token %s %s", k.key, tokens[i + 1].c_str());
                out->set(k.field, hex_value(tokens[i + 1]));
            }
    out->set(sm_boot_param_t::MAGIC, fwfmt::SM_BOOT_MAGIC);
    return 0;
}
