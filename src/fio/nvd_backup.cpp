// Checksums of the stores' backup files.
#include "src/fio/nvd_backup.h"

#include "src/comsvc/shell/tavsh_util.h"
#include "src/fio/le_bytes.h"

// Stores per-object CRCs in a backup's head and later checks object data against them. The block
// carries its own CRC, which is verified before any stored value is used.
void nvd_backup_put_crcs(std::span<uint8_t, NVD_BACKUP_DATA_OFFSET> head, const nvd_info_t& info)
{
    uint8_t* p = head.data() + NVD_BACKUP_CRC_OFFSET;
    put_le32(p, NVD_BACKUP_CRC_MAGIC);
    for (uint32_t i = 0; i < NVD_OBJECTS; ++i)
        put_le32(p + 4 + 4 * i, info.obj[i].size ? info.obj[i].crc : 0);
    // 24 bytes are the magic plus five CRCs (4 + 5 x 4), putting this word at file offset 208.
    put_le32(p + 24, tavsh::crc32(p, 24));
}

bool nvd_backup_get_crcs(std::span<const uint8_t, NVD_BACKUP_DATA_OFFSET> head, uint32_t crcs[NVD_OBJECTS])
{
    const uint8_t* p = head.data() + NVD_BACKUP_CRC_OFFSET;
    if (get_le32(p) != NVD_BACKUP_CRC_MAGIC || get_le32(p + 24) != tavsh::crc32(p, 24))
        return false;
    for (uint32_t i = 0; i < NVD_OBJECTS; ++i)
        crcs[i] = get_le32(p + 4 + 4 * i);
    return true;
}

int nvd_backup_check(std::span<const uint8_t, NVD_BACKUP_DATA_OFFSET> head, int id, const uint8_t* data, uint32_t size)
{
    uint32_t crcs[NVD_OBJECTS];
    // The id is range-checked before it indexes crcs; null data is accepted only with size 0.
    if (id < 0 || uint32_t(id) >= NVD_OBJECTS || !nvd_backup_get_crcs(head, crcs) || (size && !data))
        return NVD_ERR_CRC;
    return tavsh::crc32(data, size) == crcs[id] ? 0 : NVD_ERR_CRC;
}
