/* The public headers used from plain C (built with -std=c11 -Wpedantic): a record serialized
 * through the message model and a wire record encoded directly. Exit status 0 when both give
 * the expected bytes. */
#include <stdlib.h>
#include <string.h>

#include "orbin_api_gpb.h"
#include "orbin_util.h"
#include "wexl.h"

int main(void)
{
    static const uint8_t client_reg[] = {0x08, 0x01, 0x12, 0x09, 0x08, 0x07, 0x10, 0x01, 0x1A, 0x03, 0x0A, 0x01, 0x61};
    orbin_msg_t msg;
    memset(&msg, 0, sizeof msg);
    msg.msg_type = ORBIN_MSG_TYPE_REQ;
    msg.req.type = CLIENT_REG_REQ;
    msg.req.request_id = 7;
    msg.req.client_reg.client_id = util_strdup("a");
    uint8_t *buf;
    size_t len;
    int ok =
        orbin_gpb_serialize_msg(&msg, &buf, &len) == 0 && len == sizeof client_reg && memcmp(buf, client_reg, len) == 0;
    free(buf);
    free(msg.req.client_reg.client_id);

    wexl_error_resp error = {{5, WEXL_PRESENT_BIT(status, rc)}, 0};
    uint8_t out[4];
    static const uint8_t error_bytes[] = {0x12, 0x02, 0x08, 0x05};
    ok = ok && wexl_error_resp_encode_ext(&error, out, sizeof out, NULL, NULL) == sizeof out &&
         memcmp(out, error_bytes, sizeof out) == 0;
    return ok ? 0 : 1;
}
