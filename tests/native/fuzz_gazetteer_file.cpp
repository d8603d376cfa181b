// libFuzzer target: any bytes as a gazetteer file, mapped. An odd first
// byte takes them as they are; an even one makes the header's check value
// again for them, so that inputs reach past it into the records and index.
// What opens is walked and looked up: nothing may read past the file, and
// a file whose walk is sound and sorted, and whose index holds each
// block's first key's prefix, must find each key it walks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "scanner/file/crc32.hpp"
#include "scanner/file/errors.hpp"
#include "scanner/file/file_view.hpp"
#include "scanner/file/layout.hpp"
#include "scanner/file/mapped_keys.hpp"
#include "scanner/file/records.hpp"
#include "tests/native/support/gazetteer_file.hpp"

namespace file = skorvel::scanner::file;

namespace {

[[noreturn]] void fault(const char* what, const std::string& detail = std::string()) {
    std::fprintf(stderr, "fuzz_gazetteer_file: %s %s\n", what, detail.c_str());
    std::abort();
}

void fix_header_crc(std::string& bytes) {
    if (bytes.size() < file::kHeaderBytes) return;
    auto* p = reinterpret_cast<unsigned char*>(&bytes[0]);
    const std::uint64_t meta = file::get_u64(p + file::kAtSections + 8);
    if (meta > bytes.size() - file::kHeaderBytes) return;
    std::uint32_t crc = file::crc32(0, p, file::kAtHeaderCrc);
    crc = file::crc32(crc, p + file::kHeaderBytes, static_cast<std::size_t>(meta));
    file::put_u32(p + file::kAtHeaderCrc, crc);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    std::string bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    if (data[0] % 2 == 0) fix_header_crc(bytes);
    static const std::string path = native_tests::scratch_folder() + "/input.skg";
    if (!native_tests::write_bytes(path, bytes)) fault("cannot write", path);
    file::FileView view;
    try {
        view = file::open_view(path);
    } catch (const file::FileError& e) {
        if (e.kind != file::FileError::Kind::value || std::string(e.what()).find(path) == std::string::npos) {
            fault("refused without naming the file", e.what());
        }
        return 0;
    }
    const file::MappedKeys store(view);
    const file::Index index(view);
    file::RecordWalk walk(view, 0, static_cast<std::size_t>(view.header.block_count));
    std::string previous;
    bool sound = true;
    std::uint64_t ordinal = 0;
    std::string by_id;
    for (;;) {
        const file::RecordWalk::Step step = walk.next();
        if (step != file::RecordWalk::Step::record) {
            sound = sound && step == file::RecordWalk::Step::end;
            break;
        }
        const std::string& key = walk.key();
        ++ordinal;
        if (ordinal > 1 && !(previous < key)) sound = false;
        const std::uint64_t per = view.header.block_keys;
        if ((ordinal - 1) % per == 0 &&
            index.prefix(static_cast<std::size_t>((ordinal - 1) / per)) != file::prefix8(key.data(), key.size())) {
            sound = false;
        }
        const file::MappedKeys::Located at = store.locate(key.data(), key.size());
        if (at.status == file::MappedKeys::Status::found && !store.key(at.id, by_id)) sound = false;
        const std::string miss = key + "\x01";
        (void)store.find(miss.data(), miss.size());
        previous = key;
    }
    if (!sound) return 0;
    // Sound and sorted: every key is found, with its ordinal as its id.
    file::RecordWalk again(view, 0, static_cast<std::size_t>(view.header.block_count));
    for (std::uint64_t i = 1; again.next() == file::RecordWalk::Step::record; ++i) {
        const std::string& key = again.key();
        if (store.find(key.data(), key.size()) != i) fault("a walked key not found", key);
        if (!store.key(i, by_id) || by_id != key) fault("a key's bytes by id differ", key);
    }
    return 0;
}
