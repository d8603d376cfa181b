/*
 * Builds a gazetteer file by merging sorted inputs. write_file opens the inputs, then the output,
 * and write_records lays down a blank header, the metadata, the front-coded records, the index of
 * their blocks and two Bloom filters, one of whole keys and one of their word prefixes. The
 * filters are sized from counts gathered while the records are written, then filled by threads
 * that read those records back through a mapping. The real header goes over the blank one last,
 * since its extents, counts and CRCs are known only then.
 */
#include "scanner/file/writer.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <queue>
#include <string_view>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <thread>
#include <unistd.h>

#include "common/bloom/bloom_record.hpp"
#include "scanner/file/errors.hpp"
#include "scanner/file/crc32.hpp"
#include "scanner/file/file_view.hpp"
#include "scanner/file/inputs.hpp"
#include "scanner/file/layout.hpp"
#include "scanner/file/output.hpp"
#include "scanner/file/records.hpp"
#include "scanner/file/varint.hpp"
#include "scanner/gazetteer/word_prefixes.hpp"

namespace skorvel {
namespace scanner {
namespace file {

namespace {

// The code points for which Python's str.isspace() is true, so that words split here as
// str.split() splits them.
bool python_space(std::uint32_t c) noexcept {
    return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 ||
           c == 0x1680 || (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

// The code point at p (UTF-8 of a str, so well formed), and its width.
std::uint32_t code_point(const unsigned char* p, std::size_t left, std::size_t& width) noexcept {
    const unsigned char b = p[0];
    width = b < 0x80 ? 1 : b < 0xE0 ? 2 : b < 0xF0 ? 3 : 4;
    // A sequence cut short by the end of the key is taken as a single byte, so that nothing past
    // the key is read and the caller still moves on.
    if (width > left) {
        width = 1;
        return b;
    }
    if (width == 1) return b;
    // The mask drops the lead byte's width bits. For E2 80 83 the width is 3 and the mask 0x0F, so
    // c goes 0x2, 0x80, 0x2003, which is a space.
    std::uint32_t c = b & (0x7F >> width);
    for (std::size_t i = 1; i < width; ++i) c = (c << 6) | (p[i] & 0x3F);
    return c;
}

// Records a block at a time into the output, with the index's two arrays.
class RecordWriter {
public:
    explicit RecordWriter(Output& out) : out_(out), base_(out.offset()) {}

    // Keys must come in ascending order without repeats, as merge gives them: the binary search
    // over the index and the count of prefixes both rely on it.
    void add(const std::string& key, std::string_view blob) {
        // A block's first key is stored whole, so that a reader can start at any block without the
        // ones before it.
        if (in_block_ == 0) {
            prefixes_.push_back(prefix8(key.data(), key.size()));
            offsets_.push_back(out_.offset() - base_);
            record_.clear();
            put_varint(record_, key.size());
            record_.append(key);
        } else {
            // For example, "north sea" after "north bay" shares 6 bytes and has 3 left, so its
            // lengths pack into the one byte 0x63 and only "sea" follows.
            const std::size_t shared = shared_prefix(previous_, key);
            record_.clear();
            put_lengths(record_, shared, key.size() - shared);
            record_.append(key, shared, std::string::npos);
        }
        put_varint(record_, blob.size());
        out_.write(record_.data(), record_.size());
        out_.write(blob.data(), blob.size());
        count_prefixes(key);
        window_ = std::max<std::uint64_t>(window_, count_words(key));
        previous_ = key;
        ++keys_;
        // Back at 0, the count makes the next key open a new block.
        if (++in_block_ == kBlockKeys) in_block_ = 0;
    }

    // The records' length; the index then follows them.
    std::uint64_t finish_records() { return out_.offset() - base_; }

    void write_index(std::uint64_t records_length) {
        unsigned char b[8];
        for (const std::uint64_t p : prefixes_) {
            put_u64(b, p);
            out_.write(b, 8);
        }
        for (const std::uint64_t o : offsets_) {
            put_u64(b, o);
            out_.write(b, 8);
        }
        // One offset more than there are blocks: a block ends where the next begins, and the last
        // ends with the records.
        put_u64(b, records_length);
        out_.write(b, 8);
    }

    std::uint64_t keys() const noexcept { return keys_; }
    std::uint64_t blocks() const noexcept { return prefixes_.size(); }
    std::uint64_t prefixes() const noexcept { return prefix_count_; }
    std::uint64_t window() const noexcept { return window_; }

private:
    static std::size_t shared_prefix(const std::string& a, const std::string& b) noexcept {
        const std::size_t n = std::min(a.size(), b.size());
        std::size_t i = 0;
        while (i < n && a[i] == b[i]) ++i;
        return i;
    }

    // A word prefix counts unless it is one of the key before's too: keys
    // sharing a word prefix sort together, so that misses only the rare
    // prefix whose keys a character below the space splits.
    void count_prefixes(const std::string& key) noexcept {
        const std::string& prev = previous_;
        for_each_prefix(key, [&](std::size_t n) {
            // Equal bytes are not enough: the key before must also end, or have a space, right
            // after them. "new" is thus not taken as a word prefix of "newt".
            const bool of_previous = prev.size() >= n && std::memcmp(prev.data(), key.data(), n) == 0 &&
                                     (prev.size() == n || prev[n] == ' ');
            if (!of_previous) ++prefix_count_;
        });
    }

    Output& out_;
    std::uint64_t base_;
    std::vector<std::uint64_t> prefixes_;
    std::vector<std::uint64_t> offsets_;
    std::string previous_;
    std::string record_;
    std::uint32_t in_block_ = 0;
    std::uint64_t keys_ = 0;
    std::uint64_t prefix_count_ = 0;
    std::uint64_t window_ = 0;
};

// Every input's entries in key order, equal keys' blobs joined in input
// order then entry order.
void merge(std::vector<std::unique_ptr<Input>>& inputs, RecordWriter& records) {
    // priority_queue keeps its greatest element on top, so the comparison is turned round: the
    // smallest key comes out first and, among equal keys, the lowest input number.
    auto later = [&](std::size_t a, std::size_t b) {
        const int order = inputs[a]->key().compare(inputs[b]->key());
        return order != 0 ? order > 0 : a > b;
    };
    std::priority_queue<std::size_t, std::vector<std::size_t>, decltype(later)> heap(later);
    // The heap holds input numbers and compares the inputs' current keys, so an input must be
    // popped before next() changes its key, and goes back only if it has another entry.
    for (std::size_t i = 0; i < inputs.size(); ++i) {
        if (inputs[i]->next()) heap.push(i);
    }
    std::string key;
    std::string blob;
    while (!heap.empty()) {
        std::size_t i = heap.top();
        heap.pop();
        // The key and blob are copied before next() moves the input on.
        key = inputs[i]->key();
        blob.assign(inputs[i]->blob().data(), inputs[i]->blob().size());
        if (inputs[i]->next()) heap.push(i);
        // An input whose next entry repeats the key goes back into the heap and is taken here
        // again. As ties go to the lowest number, two such entries of input 0 are both joined
        // before any of input 1.
        while (!heap.empty() && inputs[heap.top()]->key() == key) {
            i = heap.top();
            heap.pop();
            blob.append(inputs[i]->blob().data(), inputs[i]->blob().size());
            if (inputs[i]->next()) heap.push(i);
        }
        if (key.size() > kMaxKeyBytes) {
            damaged(inputs[i]->path(), "a key of " + std::to_string(key.size()) + " bytes is too long for the Bloom filter");
        }
        records.add(key, blob);
    }
}

// The filters take their size as an int. 12 keys are sized as 1000, and a count above INT_MAX is
// held to it.
int clamp_entries(std::uint64_t n) {
    return static_cast<int>(std::min<std::uint64_t>(std::max<std::uint64_t>(n, 1000), INT_MAX));
}

// Returns only when the filter fits. `which` names the filter in the message about too many bits;
// too_few goes on to the general error at the end.
void check_fit(const std::string& path, int entries, double error, const char* which) {
    switch (BloomRecord::fit(entries, error)) {
    case BloomRecord::Fit::ok:
        return;
    case BloomRecord::Fit::too_few:
        break;
    case BloomRecord::Fit::bad_rate: {
        char shown[64];
        std::snprintf(shown, sizeof shown, "%.17g", error);
        throw FileError(FileError::Kind::value, 0, path,
                        std::string("error_rate must be greater than 0 and at most 1, got ") + shown);
    }
    case BloomRecord::Fit::too_many_bits: {
        char shown[64];
        std::snprintf(shown, sizeof shown, "%.17g", error);
        throw FileError(FileError::Kind::value, 0, path,
                        path + ": the " + which + " filter for " + std::to_string(entries) +
                            " keys at error_rate " + shown + " needs more than " + std::to_string(INT_MAX) +
                            " bits, libbloom's limit: raise error_rate");
    }
    }
    throw FileError(FileError::Kind::value, 0, path, "bad filter size");
}

struct Records2 {
    BloomRecord main{};
    BloomRecord prefix{};
    // Zeroed at once, so that the destructor's release finds defined fields even when init_record
    // throws before both filters are set up.
    Records2() noexcept {
        std::memset(&main.rec, 0, sizeof main.rec);
        std::memset(&prefix.rec, 0, sizeof prefix.rec);
    }
    ~Records2() {
        main.release();
        prefix.release();
    }
    Records2(const Records2&) = delete;
    Records2& operator=(const Records2&) = delete;
};

// Blocks [first, end) of the written records into the two filters.
void fill_blocks(const FileView& view, std::size_t first, std::size_t end, Records2& into) {
    RecordWalk walk(view, first, end);
    const bool to_main = into.main.usable();
    const bool to_prefix = into.prefix.usable();
    for (;;) {
        const RecordWalk::Step step = walk.next();
        if (step == RecordWalk::Step::end) return;
        if (step == RecordWalk::Step::damaged) damaged(view.path(), "the records just written read back wrong");
        const std::string& key = walk.key();
        if (to_main) bloom_add(&into.main.rec, key.data(), static_cast<int>(key.size()));
        if (to_prefix) {
            // Neighbouring keys may add the same prefix again, which only sets bits that are
            // already set.
            for_each_prefix(key, [&](std::size_t n) { bloom_add(&into.prefix.rec, key.data(), static_cast<int>(n)); });
        }
    }
}

// The OR of two Bloom filters holds the keys of both only if they agree in size and hashing, which
// is why fill_filters makes its spares with the result's own entries and error.
void or_into(BloomRecord& to, const BloomRecord& from) noexcept {
    unsigned char* out = to.mutable_data();
    const unsigned char* in = from.data();
    const std::size_t n = std::min(to.byte_count(), from.byte_count());
    for (std::size_t i = 0; i < n; ++i) out[i] |= in[i];
}

void init_record(BloomRecord& r, int entries, double error) {
    // check_fit has accepted the size before this is called, so a failure is reported as lack of
    // memory.
    if (!r.init_quiet(entries, error)) throw std::bad_alloc();
}

// The two filters of the written records, on `threads` threads each with
// copies of its own, OR-ed into the first's.
void fill_filters(const FileView& view, std::size_t threads, Records2& result) {
    const std::size_t blocks = static_cast<std::size_t>(view.header.block_count);
    // Few blocks get few threads: 8 threads asked for 10 blocks become 10 / 4 + 1 = 3. Asking for
    // 0, or having no blocks, still leaves one.
    threads = std::max<std::size_t>(1, std::min(threads, blocks / 4 + 1));
    std::vector<std::unique_ptr<Records2>> spare;
    for (std::size_t t = 1; t < threads; ++t) {
        spare.emplace_back(new Records2());
        init_record(spare.back()->main, result.main.rec.entries, result.main.rec.error);
        init_record(spare.back()->prefix, result.prefix.rec.entries, result.prefix.rec.error);
    }
    std::vector<std::exception_ptr> errors(threads);
    auto job = [&](std::size_t t) {
        // An exception that left a thread's function would end the process, so each job keeps its
        // own in its own slot, which needs no lock.
        try {
            Records2& into = t == 0 ? result : *spare[t - 1];
            // The ranges meet without gap or overlap: 10 blocks on 3 threads are [0, 3), [3, 6)
            // and [6, 10).
            fill_blocks(view, blocks * t / threads, blocks * (t + 1) / threads, into);
        } catch (...) {
            errors[t] = std::current_exception();
        }
    };
    std::vector<std::thread> workers;
    try {
        for (std::size_t t = 1; t < threads; ++t) workers.emplace_back(job, t);
    } catch (...) {
        // Destroying a thread that is still joinable calls std::terminate, so those already
        // started are joined before the error goes on.
        for (std::thread& w : workers) w.join();
        throw;
    }
    // The calling thread does the first range itself, straight into result.
    job(0);
    for (std::thread& w : workers) w.join();
    // Looked at only after every join, since the jobs use errors and spare by reference until they
    // finish.
    for (const std::exception_ptr& e : errors) {
        if (e) std::rethrow_exception(e);
    }
    for (const auto& s : spare) {
        or_into(result.main, s->main);
        or_into(result.prefix, s->prefix);
    }
}

// A build's id: the kernel's random bytes, asked by system call (the C
// library's wrappers for it are newer than the oldest it is built for).
// Without them, the time, the process and a count, mixed: still unlike
// any other build's.
void random_id(unsigned char* out) {
    long got = 0;
    do {
        got = ::syscall(SYS_getrandom, out, kIdBytes, 0);
    } while (got < 0 && errno == EINTR);
    // Anything but a full read falls through to the mixed words below.
    if (got == static_cast<long>(kIdBytes)) return;
    static std::atomic<std::uint64_t> count{0};
    std::uint64_t words[2] = {
        static_cast<std::uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()),
        (static_cast<std::uint64_t>(::getpid()) << 32) ^ ++count ^
            static_cast<std::uint64_t>(std::chrono::system_clock::now().time_since_epoch().count())};
    for (std::uint64_t& w : words) {
        // Each of these steps can be undone (a shift folded in, a multiplication by an odd
        // number), so two different words never mix to the same one.
        w ^= w >> 33;
        w *= 0xff51afd7ed558ccdULL;
        w ^= w >> 33;
        w *= 0xc4ceb9fe1a85ec53ULL;
        w ^= w >> 33;
    }
    std::memcpy(out, words, kIdBytes);
}

// The output must not be one of the inputs: creating it would empty the
// input while it is read.
void refuse_overwriting(const WriteRequest& request) {
    struct stat out;
    if (::stat(request.path.c_str(), &out) != 0) return;
    for (const std::string& path : request.inputs) {
        struct stat in;
        // Device and inode are compared, not paths, so an output that is a hard or symbolic link
        // to an input is caught too.
        if (::stat(path.c_str(), &in) == 0 && in.st_dev == out.st_dev && in.st_ino == out.st_ino) {
            damaged(request.path, "the output is also an input (" + path + ")");
        }
    }
}

WriteSummary write_records(const WriteRequest& request, std::vector<std::unique_ptr<Input>>& inputs,
                           Output& out);

}  // namespace

// Only a filter with too many bits gets another rate, higher than the one asked for; an error of
// another kind comes back unchanged for check_fit to report.
double prefix_rate(int entries, double error) noexcept {
    if (BloomRecord::fit(entries, error) != BloomRecord::Fit::too_many_bits) return error;
    // libbloom's bits: entries * -ln(rate) / ln(2)^2. Aimed 0.2% below its
    // limit, then stepped up until it fits, should rounding disagree.
    const double ln2_squared = 0.480453013918201;
    const double most_bits = 0.998 * static_cast<double>(INT_MAX - 8);
    // The formula above solved for the rate. Two billion entries give exp(-0.515), about 0.60.
    double rate = std::exp(-most_bits * ln2_squared / static_cast<double>(entries));
    while (rate < 1.0 && BloomRecord::fit(entries, rate) != BloomRecord::Fit::ok) rate = std::min(1.0, rate * 1.01);
    return rate;
}

// Counts the places where a word starts after a space or at the beginning, so leading, trailing
// and repeated spaces add nothing: "  new  york " has 2 words, and an empty key 0.
std::size_t count_words(const std::string& key) noexcept {
    const auto* p = reinterpret_cast<const unsigned char*>(key.data());
    const std::size_t n = key.size();
    std::size_t count = 0;
    bool in_word = false;
    for (std::size_t i = 0; i < n;) {
        std::size_t width = 1;
        const bool space = python_space(code_point(p + i, n - i, width));
        if (!space && !in_word) ++count;
        in_word = !space;
        i += width;
    }
    return count;
}

WriteSummary write_file(const WriteRequest& request) {
    // Tried with the smallest size clamp_entries gives, so that an unusable rate is refused before
    // an input is opened or the output truncated.
    check_fit(request.path, 1000, request.error_rate, "main");
    std::vector<std::unique_ptr<Input>> inputs;
    for (const std::string& path : request.inputs) inputs.push_back(open_input(path));
    // Must come before Output is constructed, as that truncates the file.
    refuse_overwriting(request);
    // Constructed outside the try: when the open itself fails, the unlink below does not run and
    // whatever stands at the path stays.
    Output out(request.path);
    // What failed part-way leaves no file that could be taken for a whole one.
    try {
        return write_records(request, inputs, out);
    } catch (...) {
        ::unlink(request.path.c_str());
        throw;
    }
}

namespace {

WriteSummary write_records(const WriteRequest& request, std::vector<std::unique_ptr<Input>>& inputs,
                           Output& out) {
    Header h;
    random_id(h.build_id);
    h.main_error = request.error_rate;
    h.prefix_error = request.error_rate;
    // Zeros hold the header's place until the end, so that sections can be written in order at
    // their final offsets.
    unsigned char header[kHeaderBytes] = {};
    out.write(header, kHeaderBytes);
    h.sections[Section::meta] = Extent{out.offset(), request.meta.size()};
    out.write(request.meta.data(), request.meta.size());
    // From here on the padding and the sections count towards the body CRC. The metadata, already
    // written, is covered by the header's CRC instead.
    out.start_body();
    out.align();

    RecordWriter records(out);
    h.sections[Section::records].offset = out.offset();
    merge(inputs, records);
    // Nothing reads the inputs after the merge, so they are let go before the filters are
    // allocated.
    inputs.clear();
    h.sections[Section::records].length = records.finish_records();
    out.align();
    h.sections[Section::index].offset = out.offset();
    records.write_index(h.sections[Section::records].length);
    h.sections[Section::index].length = out.offset() - h.sections[Section::index].offset;
    h.key_count = records.keys();
    h.block_count = records.blocks();
    h.window = records.window();
    h.main_entries = clamp_entries(records.keys());
    h.prefix_entries = clamp_entries(records.prefixes());
    // Both sizes are checked before any memory is taken for the filters. The prefix rate starts
    // from the main one and is raised only if its filter would not fit.
    check_fit(request.path, h.main_entries, h.main_error, "main");
    h.prefix_error = prefix_rate(h.prefix_entries, h.main_error);
    check_fit(request.path, h.prefix_entries, h.prefix_error, "prefix");
    // The mapping shows only what has reached the file, so the buffered end of the records must be
    // written out before it is opened.
    out.flush();

    Records2 filters;
    init_record(filters.main, h.main_entries, h.main_error);
    init_record(filters.prefix, h.prefix_entries, h.prefix_error);
    {
        // The records as written, read back through a mapping of the file.
        FileView written;
        written.mapping = Mapping::open(request.path);
        // Has the records' and index's extents and the counts, which the walk needs; the filters'
        // extents, the file size and the CRCs are not set yet.
        written.header = h;
        fill_filters(written, request.threads, filters);
    }
    out.align();
    h.sections[Section::main_bits] = Extent{out.offset(), filters.main.byte_count()};
    out.write(filters.main.data(), filters.main.byte_count());
    out.align();
    h.sections[Section::prefix_bits] = Extent{out.offset(), filters.prefix.byte_count()};
    out.write(filters.prefix.data(), filters.prefix.byte_count());
    h.file_size = out.offset();
    h.body_crc = out.body_crc();
    encode_header(h, header);
    // The header's CRC covers the encoded bytes before its own field and then the metadata. Hence
    // two encodings: the first yields the bytes to sum, the second puts the sum in.
    std::uint32_t crc = crc32(0, header, kAtHeaderCrc);
    h.header_crc = crc32(crc, request.meta.data(), request.meta.size());
    encode_header(h, header);
    out.flush();
    out.write_at(0, header, kHeaderBytes);
    // Closed here and not left to the destructor, which ignores errors: a failure throws, and
    // write_file removes the file.
    out.close();

    WriteSummary s;
    s.keys = h.key_count;
    // The true count, whereas prefix_entries is the size after clamp_entries and so is at least
    // 1000.
    s.prefixes = records.prefixes();
    s.bytes = h.file_size;
    s.window = h.window;
    s.blocks = h.block_count;
    s.main_entries = h.main_entries;
    s.prefix_entries = h.prefix_entries;
    s.error_rate = h.main_error;
    s.prefix_error_rate = h.prefix_error;
    return s;
}

}  // namespace

}  // namespace file
}  // namespace scanner
}  // namespace skorvel
