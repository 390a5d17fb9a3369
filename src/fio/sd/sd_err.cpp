// SD error texts.
#include "src/fio/sd/sd_err.h"

#include <iterator>

namespace {

// Maps SD error codes to log texts and card-status words to error codes. sdmmc_status_to_err turns
// the highest error bit set into a code from -200 to -218, and sdmmc_err_text finds the text of
// such a code, or of a driver error, by searching a constant table. Neither keeps any state.
struct err_text_t {
    int32_t code;
    const char* text;
};

// Entries are found by code, so their order is free. Keep the spelling of the texts, since
// sd_err_test compares some of them letter by letter, "Resvered" included.
constexpr err_text_t ERR_TEXTS[] = {
    {0, "No error."},
    {-1, "Timeout in SD I/O."},
    {-2, "CRC error in SD I/O."},
    {-3, "Command failure in SD I/O."},
    {-4, "Invalid command/argument in SD I/O."},
    {-5, "Unusable card."},
    {-10, "Can't wait SD/MMC ISR and timeout in SD driver."},
    {-11, "Can't wait SD/MMC data line ready and timeout in SD driver."},
    {-12, "Can't wait SD/MMC command line ready and timeout in SD driver."},
    {-13, "No card."},
    // The apostrophe is the single byte 0x92 the log has always shown.
    {-200, "The command\x92s argument was out of the allowed range for this card."},
    {-201, "A misaligned address which did not match the block length was used in the command."},
    {-202, "The transferred block length is not allowed for this card"},
    {-203, "An error in the sequence of erase commands occurred."},
    {-204, "An invalid selection of write-blocks for erase occurred."},
    {-205, "When the host attempts to write to a protected block or to the temporary or permanent write "
           "protected card."},
    {-206, "The card is locked by the host."},
    {-207, "When a sequence or password error has been detected in lock/unlock card command."},
    {-208, "The CRC check of the previous command failed."},
    {-209, "Command not legal for the card state."},
    {-210, "Card internal ECC was applied but failed to correct the data."},
    {-211, "Internal card controller error."},
    {-212, "A general or an unknown error occurred during the operation."},
    {-213, "Reserved (18th bit)"},
    {-214, "Resvered (17th bit)"},
    {-215, "CSD over write error"},
    {-216, "When only partial address space was erased due to existing write protected blocks or the "
           "temporary or permanent write protected card was erased."},
    {-217, "The command has been executed without using the internal ECC."},
    {-218, "An erase sequence was cleared before executing because an out of erase sequence command was "
           "received."},
    {-300, "Update SD/MMC status error"},
    {-301, "Allocate memory buffer failed."},
};
// Adding or removing an entry means changing this count too.
static_assert(std::size(ERR_TEXTS) == 31);

} // namespace

// Codes without an entry, such as -230 to -234 for SDIO, give nullptr, so callers must check
// before printing.
const char* sdmmc_err_text(int32_t code)
{
    for (const err_text_t& e : ERR_TEXTS)
        if (e.code == code)
            return e.text;
    return nullptr;
}

int32_t sdmmc_status_to_err(uint32_t status)
{
    // The highest bit wins: with bits 22 and 19 both set, 22 is met first and gives -200 - 9 =
    // -209. Bits 12 to 0 are ignored, so 0x900 gives 0.
    for (int b = 31; b >= 13; --b)
        if (status & (1u << b))
            return -200 - (31 - b);
    return 0;
}
