// Fuzz entry for the two decoding paths of liborbin_api: the wire decoder wexl_msg_decode_ext
// and the message model's orbin_gpb_deserialize_msg. Besides crashes and leaks (under the
// sanitizers) it checks that whatever decodes re-encodes stably, and that copies encode like
// their originals.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "orbin_api_gpb.h"
#include "orbin_util.h"
#include "wexl.h"

namespace
{

void standard_free(void *ptr, void *)
{
    free(ptr);
}

void require(bool condition)
{
    if (!condition)
        abort();
}

std::vector<uint8_t> encode(const wexl_msg &m)
{
    std::vector<uint8_t> out(wexl_msg_encode_ext(&m, nullptr, 0, nullptr, nullptr));
    require(wexl_msg_encode_ext(&m, out.data(), out.size(), nullptr, nullptr) == out.size());
    // A short buffer still reports the full size.
    std::vector<uint8_t> half(out.size() / 2);
    require(wexl_msg_encode_ext(&m, half.data(), half.size(), nullptr, nullptr) == out.size());
    return out;
}

void check_wire_codec(const uint8_t *data, size_t size)
{
    wexl_msg m;
    int32_t result = wexl_msg_decode_ext(&m, data, size, util_infalloc, nullptr);
    require(result >= WEXL_ERR_REPEATED_STRING && result <= 0); // 0 or one of the codec's results
    if (result == 0) {
        std::vector<uint8_t> bytes = encode(m);

        wexl_msg copy{};
        require(wexl_msg_duplicate(&copy, &m, util_infalloc, nullptr) == 0);
        require(encode(copy) == bytes);
        wexl_msg_free_ext(&copy, standard_free, nullptr);

        wexl_msg again;
        require(wexl_msg_decode_ext(&again, bytes.data(), bytes.size(), util_infalloc, nullptr) == 0);
        require(encode(again) == bytes);
        wexl_msg_free_ext(&again, standard_free, nullptr);
    }
    wexl_msg_free_ext(&m, standard_free, nullptr);
}

void check_message_model(const uint8_t *data, size_t size)
{
    orbin_msg_t msg;
    uint32_t result = orbin_gpb_deserialize_msg(data, size, &msg);
    require(result == 0 || result == ORBIN_ERR_INVALID_MSG || result == ORBIN_ERR_UNDECODABLE_MSG);
    if (result == 0) {
        uint8_t *buf;
        size_t len;
        require(orbin_gpb_serialize_msg(&msg, &buf, &len) == 0);
        orbin_msg_t again;
        uint32_t again_result = orbin_gpb_deserialize_msg(buf, len, &again);
        if (again_result == 0) {
            uint8_t *buf2;
            size_t len2;
            require(orbin_gpb_serialize_msg(&again, &buf2, &len2) == 0);
            require(std::vector<uint8_t>(buf, buf + len) == std::vector<uint8_t>(buf2, buf2 + len2));
            free(buf2);
        }
        orbin_gpb_free_contents(&again);
        free(buf);
    }
    orbin_gpb_free_contents(&msg);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    check_wire_codec(data, size);
    check_message_model(data, size);
    return 0;
}
