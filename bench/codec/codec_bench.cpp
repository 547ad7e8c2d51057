// Encode and decode of four messages by liborbin_api, protobuf-c and Google protobuf C++, each
// doing the same job: from a record in memory to a freshly allocated buffer of exactly the
// encoded size (released again), and from bytes to a record that owns its strings (released
// again).
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "orbin_api_gpb.h"
#include "wexl.pb-c.h"
#include "wexl.pb.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Sample {
    const char *name;
    orbin_msg_t record;
    Bytes bytes;            // what all three encoders write
    wexl::msg cpp;          // the same message as Google's C++ record
    Wexl__Msg *c = nullptr;  // and as protobuf-c's
};

std::string text(size_t size, const char *seed)
{
    std::string out;
    while (out.size() < size)
        out += seed;
    out.resize(size);
    return out;
}

// Strings the records point to; they live as long as the program.
const std::string kAppId = text(40, "com.example.telemetry-collector.");
const std::string kImage = text(40, "registry.local/telemetry/collector:2.14.");
const std::string kRunCmd = text(40, "/usr/bin/collector --config /etc/col.yml ");
const std::string kRunOpts = text(40, "--memory 256m --cpus 0.5 --restart=always ");
const std::string kStdout = text(4096, "Filesystem 1K-blocks Used Available Use% Mounted on\n/dev/sda1 ");

orbin_msg_t client_reg_req()
{
    orbin_msg_t m{};
    m.msg_type = ORBIN_MSG_TYPE_REQ;
    m.req.type = CLIENT_REG_REQ;
    m.req.request_id = 1001;
    m.req.client_reg.client_id = const_cast<char *>("orbin-manager-client-01");
    return m;
}

orbin_msg_t app_reg_req()
{
    orbin_msg_t m{};
    m.msg_type = ORBIN_MSG_TYPE_REQ;
    m.req.type = APP_REG_REQ;
    m.req.request_id = 1002;
    m.req.app_reg = {const_cast<char *>(kAppId.c_str()), const_cast<char *>(kImage.c_str()),
                     const_cast<char *>(kRunCmd.c_str()), const_cast<char *>(kRunOpts.c_str())};
    return m;
}

orbin_msg_t app_get_stats_resp()
{
    orbin_msg_t m{};
    m.msg_type = ORBIN_MSG_TYPE_RESP;
    m.resp.type = APP_GET_STATS_RESP;
    m.resp.request_id = 1003;
    m.resp.app_get_stats = {0,
                            const_cast<char *>("3.25%"),
                            const_cast<char *>("118.4MiB / 7.63GiB"),
                            const_cast<char *>("1.2MB / 648kB"),
                            const_cast<char *>("12.3MB / 0B"),
                            const_cast<char *>("1.52%"),
                            const_cast<char *>("17")};
    return m;
}

orbin_msg_t app_exec_resp()
{
    orbin_msg_t m{};
    m.msg_type = ORBIN_MSG_TYPE_RESP;
    m.resp.type = APP_EXEC_RESP;
    m.resp.request_id = 1004;
    m.resp.app_exec.exit_code = 0;
    m.resp.app_exec.stdout = const_cast<char *>(kStdout.c_str());
    return m;
}

std::vector<Sample> &samples()
{
    static std::vector<Sample> all = [] {
        std::vector<Sample> v(4);
        const char *names[] = {"client_reg_req", "app_reg_req", "app_get_stats_resp", "app_exec_resp"};
        orbin_msg_t records[] = {client_reg_req(), app_reg_req(), app_get_stats_resp(), app_exec_resp()};
        for (size_t i = 0; i < v.size(); ++i) {
            Sample &s = v[i];
            s.name = names[i];
            s.record = records[i];
            uint8_t *buf;
            size_t len;
            if (orbin_gpb_serialize_msg(&s.record, &buf, &len) != 0)
                abort();
            s.bytes.assign(buf, buf + len);
            free(buf);
            if (!s.cpp.ParseFromArray(s.bytes.data(), static_cast<int>(s.bytes.size())))
                abort();
            s.c = wexl__msg__unpack(nullptr, s.bytes.size(), s.bytes.data());
            if (s.c == nullptr)
                abort();
            // The peers must write exactly our bytes, or the comparison is not fair.
            if (s.cpp.SerializeAsString() != std::string(s.bytes.begin(), s.bytes.end()))
                abort();
            Bytes packed(wexl__msg__get_packed_size(s.c));
            wexl__msg__pack(s.c, packed.data());
            if (packed != s.bytes)
                abort();
        }
        return v;
    }();
    return all;
}

void encode_orbin(benchmark::State &state, const Sample &s)
{
    for (auto _ : state) {
        uint8_t *buf;
        size_t len;
        orbin_gpb_serialize_msg(&s.record, &buf, &len);
        benchmark::DoNotOptimize(buf);
        free(buf);
    }
}

void encode_protobuf_c(benchmark::State &state, const Sample &s)
{
    for (auto _ : state) {
        size_t len = wexl__msg__get_packed_size(s.c);
        auto *buf = static_cast<uint8_t *>(malloc(len));
        wexl__msg__pack(s.c, buf);
        benchmark::DoNotOptimize(buf);
        free(buf);
    }
}

void encode_protobuf_cpp(benchmark::State &state, const Sample &s)
{
    for (auto _ : state) {
        size_t len = s.cpp.ByteSizeLong();
        auto *buf = static_cast<uint8_t *>(malloc(len));
        s.cpp.SerializeWithCachedSizesToArray(buf);
        benchmark::DoNotOptimize(buf);
        free(buf);
    }
}

void decode_orbin(benchmark::State &state, const Sample &s)
{
    for (auto _ : state) {
        orbin_msg_t m;
        orbin_gpb_deserialize_msg(s.bytes.data(), s.bytes.size(), &m);
        benchmark::DoNotOptimize(m);
        orbin_gpb_free_contents(&m);
    }
}

void decode_protobuf_c(benchmark::State &state, const Sample &s)
{
    for (auto _ : state) {
        Wexl__Msg *m = wexl__msg__unpack(nullptr, s.bytes.size(), s.bytes.data());
        benchmark::DoNotOptimize(m);
        wexl__msg__free_unpacked(m, nullptr);
    }
}

void decode_protobuf_cpp(benchmark::State &state, const Sample &s)
{
    for (auto _ : state) {
        wexl::msg m;
        m.ParseFromArray(s.bytes.data(), static_cast<int>(s.bytes.size()));
        benchmark::DoNotOptimize(m);
    }
}

struct Impl {
    const char *name;
    void (*encode)(benchmark::State &, const Sample &);
    void (*decode)(benchmark::State &, const Sample &);
};

const Impl kImpls[] = {
    {"orbin", encode_orbin, decode_orbin},
    {"protobuf-c", encode_protobuf_c, decode_protobuf_c},
    {"protobuf-cpp", encode_protobuf_cpp, decode_protobuf_cpp},
};

}  // namespace

int main(int argc, char **argv)
{
    for (const Sample &s : samples()) {
        for (const Impl &impl : kImpls) {
            benchmark::RegisterBenchmark((std::string("encode/") + s.name + "/" + impl.name).c_str(), impl.encode, s);
            benchmark::RegisterBenchmark((std::string("decode/") + s.name + "/" + impl.name).c_str(), impl.decode, s);
        }
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv))
        return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
