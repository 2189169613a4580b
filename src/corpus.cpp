/*
 * Loads a load profile's prompt corpus from the first candidate directory that holds its file,
 * expands it to a fixed number of tagged conversations, and fingerprints the result. Each
 * non-blank line is streamed through an event-driven scanner that keeps only the prompt and a
 * single images entry, and that entry is checked against the profile's image spec. The
 * conversations, the optional sampled output lengths and the image spec feed a SHA-256 whose first
 * 8 bytes end the corpus version tag. Vision requests get synthetic gradient PNGs, encoded with
 * libpng behind setjmp and returned as base64 data URLs.
 */
#include "corpus.hpp"

#include <openssl/evp.h>
#include <png.h>
#include <rapidjson/error/error.h>
#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include <algorithm>
#include <array>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <new>
#include <string_view>
#include <system_error>
#include <utility>

#include "json_reader.hpp"
#include "suite/v2/rng.hpp"
#include "text.hpp"
#include "text_file.hpp"

namespace bench::corpus {

namespace {

namespace fs = std::filesystem;
namespace v2 = suite::v2;

// ---------------------------------------------------------------------------
// One corpus line

// The deepest nesting a line may have; deeper input is refused rather than
// allowed to grow the parser's state without bound.
constexpr std::size_t kMaxDepth = 128;

// What a line declares for its one image entry. matches needs an object whose three fields all
// equal the spec, so a missing, negative or fractional field (nullopt) never matches.
struct ImageDecl {
  bool is_object = false;
  std::optional<std::uint64_t> count, width, height;  // set only for non-negative JSON integers

  bool matches(const ImageSpec& spec) const {
    return is_object && count == spec.count && width == spec.width && height == spec.height;
  }
};

// A line's only facts that matter; everything else in the line is parsed for validity and then
// dropped.
struct LineFacts {
  std::optional<std::string> prompt;  // the line's non-empty string "prompt"
  std::optional<ImageDecl> image;     // the single element of a one-element "images" array
};

// Streams one line through the parser and keeps only the two members that
// matter, so a line costs no document tree however large or deep it is.
// Repeated keys: the last occurrence wins.
class LineScanner : public rapidjson::BaseReaderHandler<rapidjson::UTF8<>, LineScanner> {
 public:
  // Set when the nesting reaches kMaxDepth. The false return makes the reader stop with a
  // termination code, which parse_error_text then words from this flag.
  bool too_deep = false;
  // The line is valid UTF-8, so a decoded string that is not came from an
  // escape of a lone trailing surrogate, which the reader lets through.
  bool lone_surrogate = false;

  // An empty prompt string counts as no prompt. An images member that is not an array, or has zero
  // or several elements, gives no image at all.
  LineFacts take_facts() {
    LineFacts f;
    if (prompt_ && !prompt_->empty()) f.prompt = std::move(prompt_);
    if (images_is_array_ && images_len_ == 1) f.image = elem_;
    return f;
  }

  // Scalars.
  bool Null() { return scalar(Kind::other, nullptr, 0, std::nullopt); }
  bool Bool(bool) { return scalar(Kind::other, nullptr, 0, std::nullopt); }
  // Negative integers yield no value, so a negative count, width or height can never match a spec.
  bool Int(int i) { return scalar(Kind::other, nullptr, 0, nonneg(i)); }
  bool Int64(std::int64_t i) { return scalar(Kind::other, nullptr, 0, nonneg(i)); }
  bool Uint(unsigned u) { return scalar(Kind::other, nullptr, 0, u); }
  bool Uint64(std::uint64_t u) { return scalar(Kind::other, nullptr, 0, u); }
  // A number written with a fraction or an exponent arrives here, so "2.0" leaves an image field
  // empty.
  bool Double(double) { return scalar(Kind::other, nullptr, 0, std::nullopt); }
  // A decoded string that is not UTF-8 stops the parse and flags it, so scan_line can report it
  // with its own message.
  bool String(const char* s, rapidjson::SizeType len, bool) {
    if (!text::valid_utf8(std::string_view(s, len))) return refuse_lone_surrogate();
    return scalar(Kind::string, s, len, std::nullopt);
  }

  // Containers.
  bool StartObject() { return open(Kind::object); }
  bool StartArray() { return open(Kind::array); }
  bool EndObject(rapidjson::SizeType) { return close(); }
  bool EndArray(rapidjson::SizeType) { return close(); }

  // Only keys of the root object (depth 1) and of the first images element (depth 3) are tracked.
  // Depth counts the containers currently open, so a root member's key is seen at depth 1.
  bool Key(const char* s, rapidjson::SizeType len, bool) {
    const std::string_view key(s, len);
    if (!text::valid_utf8(key)) return refuse_lone_surrogate();
    if (depth_ == 1 && root_is_object_) {
      top_slot_ = key == "prompt" ? Slot::prompt : key == "images" ? Slot::images : Slot::other;
    } else if (depth_ == 3 && elem_open_) {
      elem_slot_ = key == "count"  ? Slot::count
                   : key == "width" ? Slot::width
                   : key == "height" ? Slot::height
                                     : Slot::other;
    }
    return true;
  }

 private:
  enum class Kind { other, string, object, array };
  enum class Slot { other, prompt, images, count, width, height };

  // Returning false ends the parse; the flag tells scan_line why.
  bool refuse_lone_surrogate() {
    lone_surrogate = true;
    return false;
  }

  // Maps signed integers onto the same optional as unsigned ones, with negatives becoming nullopt.
  template <class I>
  static std::optional<std::uint64_t> nonneg(I i) {
    return i >= 0 ? std::optional<std::uint64_t>(static_cast<std::uint64_t>(i)) : std::nullopt;
  }

  // Records a value that starts at the current depth (before a container opens).
  void begin_value(Kind kind, const char* s, std::size_t len, std::optional<std::uint64_t> integer) {
    // The first value decides whether the root is an object; for an array or scalar root, no later
    // key is tracked.
    if (depth_ == 0) {
      root_is_object_ = kind == Kind::object;
    } else if (depth_ == 1 && root_is_object_) {
      // A repeated prompt key overwrites; a later non-string value erases an earlier string.
      if (top_slot_ == Slot::prompt) {
        if (kind == Kind::string) {
          prompt_.emplace(s, len);
        } else {
          prompt_.reset();
        }
      } else if (top_slot_ == Slot::images) {
        // A later images member restarts the element count and the element, so the last images
        // member wins.
        images_is_array_ = kind == Kind::array;
        images_len_ = 0;
        elem_ = ImageDecl{};
      }
    } else if (depth_ == 2 && images_open_) {
      // Only the first element's kind is kept, but the count keeps rising, so a second element
      // makes images_len_ 2 and take_facts drops the image.
      if (++images_len_ == 1) elem_.is_object = kind == Kind::object;
    } else if (depth_ == 3 && elem_open_) {
      // The slot comes from the latest key seen in the element, so a repeated "width" overwrites,
      // and a non-integer value sets nullopt.
      switch (elem_slot_) {
        case Slot::count: elem_.count = integer; break;
        case Slot::width: elem_.width = integer; break;
        case Slot::height: elem_.height = integer; break;
        default: break;
      }
    }
  }

  bool scalar(Kind kind, const char* s, std::size_t len, std::optional<std::uint64_t> integer) {
    begin_value(kind, s, len, integer);
    return true;
  }

  // Both flags are computed before begin_value, which bumps images_len_; first_elem needs to see
  // the count still at 0.
  bool open(Kind kind) {
    const bool images_array = depth_ == 1 && root_is_object_ && top_slot_ == Slot::images && kind == Kind::array;
    const bool first_elem = depth_ == 2 && images_open_ && images_len_ == 0 && kind == Kind::object;
    begin_value(kind, nullptr, 0, std::nullopt);
    if (images_array) images_open_ = true;
    if (first_elem) elem_open_ = true;
    // A container that would bring depth to 128 is refused, so at most 127 containers may be open
    // at once.
    if (++depth_ >= kMaxDepth) {
      too_deep = true;
      return false;
    }
    return true;
  }

  // Going back from depth 3 to 2 ends the first element, and from 2 to 1 ends the images array;
  // values after that are no longer attributed to them.
  bool close() {
    --depth_;
    if (depth_ == 2 && elem_open_) elem_open_ = false;
    if (depth_ == 1 && images_open_) images_open_ = false;
    return true;
  }

  std::size_t depth_ = 0;
  bool root_is_object_ = false;
  Slot top_slot_ = Slot::other;
  std::optional<std::string> prompt_;
  bool images_is_array_ = false;
  bool images_open_ = false;
  std::size_t images_len_ = 0;
  // Only the first element ever opens, so keys of later elements fall through every branch.
  bool elem_open_ = false;
  Slot elem_slot_ = Slot::other;
  ImageDecl elem_;
};

// The parser's complaint in words, with the 1-based column within the line of
// the byte where it stopped.
std::string parse_error_text(rapidjson::ParseErrorCode code, std::size_t offset, std::string_view line,
                             bool too_deep) {
  // A stop by the scanner itself is not a syntax error.
  std::string_view what = too_deep ? "recursion limit exceeded" : "parsing stopped";
  // Only a genuine syntax stop is worded by the shared JSON helper; a stop by the scanner keeps
  // its own text.
  if (code != rapidjson::kParseErrorTermination) what = json::syntax_error(line, code, offset).phrase;
  // The reader's offset is 0-based; it is clamped to the line's length and then has one added, so
  // a stop at the end of a 10-byte line reads column 11.
  return std::string(what) + " at line 1 column " + std::to_string(std::min(offset, line.size()) + 1);
}

Result<LineFacts> scan_line(std::string_view line) {
  LineScanner scanner;
  rapidjson::MemoryStream stream(line.data(), line.size());
  bench::json::Reader reader;
  // Iterative parsing: nesting never grows the call stack.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag | rapidjson::kParseStopWhenDoneFlag;
  // The stop-when-done flag ends parsing after the first value, which is why the trailing bytes
  // are checked by hand below.
  const rapidjson::ParseResult ok = reader.Parse<kFlags>(stream, scanner);
  // Checked before the generic failure, since the scanner's refusal also ends the parse with a
  // termination code.
  if (!ok && scanner.lone_surrogate) {
    // The reader stopped just past the string's closing quote; the column is
    // where a reader that refuses the escape stops, just past its hex digits.
    const std::size_t at = text::lone_trailing_surrogate(line, ok.Offset()).value_or(ok.Offset());
    // Uses the escape's position when the helper finds it, and otherwise the reader's offset.
    return std::unexpected(error::corpus("lone leading surrogate in hex escape at line 1 column " + std::to_string(at)));
  }
  if (!ok) {
    return std::unexpected(error::corpus(parse_error_text(ok.Code(), ok.Offset(), line, scanner.too_deep)));
  }
  // The stream reads a NUL byte like its end: make sure nothing follows the value.
  std::size_t pos = stream.Tell();
  while (pos < line.size() && (line[pos] == ' ' || line[pos] == '\t' || line[pos] == '\r' || line[pos] == '\n')) ++pos;
  // For "{} x" the scan skips the space and stops at offset 3, which is reported as a
  // root-not-singular error at column 4.
  if (pos != line.size()) {
    return std::unexpected(error::corpus(parse_error_text(rapidjson::kParseErrorDocumentRootNotSingular, pos, line,
                                                          false)));
  }
  return scanner.take_facts();
}

// ---------------------------------------------------------------------------
// Files

Result<std::string> read_file(const fs::path& path) {
  // Prefixes the failure with the path, so the message names which file could not be read.
  auto data = text_file::read(path);
  if (!data) return std::unexpected(error::corpus("read " + path.string() + ": " + data.error()));
  return std::move(*data);
}

// The file is named after the profile, with a ".jsonl" extension.
std::string file_name(LoadProfile profile) { return std::string(v2::name(profile)) + ".jsonl"; }

// More than this many bytes of conversations is refused: a file whose few
// prompts are enormous would otherwise be copied 1000 times over.
constexpr std::uint64_t kMaxConversationBytes = std::uint64_t{4} << 30;

// ---------------------------------------------------------------------------
// PNG

struct PngSink {
  std::vector<std::uint8_t>* out;
  // Filled with snprintf, so the message is truncated to 255 characters and always terminated.
  char message[256];
};

// Appends each chunk libpng emits. bad_alloc is caught first and png_error is called afterwards,
// so its longjmp does not leave from inside a catch handler.
void png_sink_write(png_structp png, png_bytep data, png_size_t len) {
  auto* sink = static_cast<PngSink*>(png_get_io_ptr(png));
  bool stored = true;
  try {
    sink->out->insert(sink->out->end(), data, data + len);
  } catch (const std::bad_alloc&) {
    stored = false;
  }
  if (!stored) png_error(png, "out of memory");  // leaves by longjmp, so not from inside the handler
}

// Nothing to flush: the bytes already sit in the vector.
void png_sink_flush(png_structp) {}

// Records the message and then longjmps back to encode_png's setjmp; it must never return to
// libpng.
[[noreturn]] void png_sink_error(png_structp png, png_const_charp msg) {
  auto* sink = static_cast<PngSink*>(png_get_error_ptr(png));
  std::snprintf(sink->message, sizeof sink->message, "%s", msg ? msg : "unknown error");
  png_longjmp(png, 1);
}

// Warnings are dropped; they never fail the encoding.
void png_sink_warning(png_structp, png_const_charp) {}

enum class PngStage { header, data };

// Runs libpng; returns false with the stage and message on failure. Only
// trivially destructible locals live here, because libpng leaves by longjmp.
bool encode_png(std::uint32_t width, std::uint32_t height, std::uint32_t seed, std::vector<std::uint8_t>& row,
                PngSink& sink, volatile PngStage& stage) {
  // &sink is the error pointer, which png_sink_error reads to store its message.
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, png_sink_error, png_sink_warning);
  if (png == nullptr) {
    std::snprintf(sink.message, sizeof sink.message, "cannot create the PNG writer");
    return false;
  }
  png_infop info = png_create_info_struct(png);
  if (info == nullptr) {
    png_destroy_write_struct(&png, nullptr);
    std::snprintf(sink.message, sizeof sink.message, "cannot create the PNG info");
    return false;
  }
  // Every later libpng failure lands here with its message already stored in the sink, and both
  // structs are freed.
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return false;
  }
  png_set_write_fn(png, &sink, png_sink_write, png_sink_flush);
  // The gradient's left-to-right steps are constant, so the Sub filter turns
  // every row into one repeating three-byte pattern that even the fastest
  // level packs to almost nothing.
  png_set_compression_level(png, 1);
  png_set_filter(png, PNG_FILTER_TYPE_BASE, PNG_FILTER_SUB);
  // 8-bit RGB without interlacing. A dimension that libpng rejects fails here and is still
  // reported as the header stage.
  png_set_IHDR(png, info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_BASE,
               PNG_FILTER_TYPE_BASE);
  png_write_info(png, info);

  // From here on, failures are reported as the data stage. stage is volatile so that the value
  // written here survives the longjmp.
  stage = PngStage::data;
  bool have_row = true;
  try {
    row.resize(std::size_t{width} * 3);  // the header accepted the width, so this is bounded
  } catch (const std::bad_alloc&) {
    have_row = false;
  }
  if (!have_row) png_error(png, "out of memory");
  // Seed bytes 0, 2 and 3 offset the red, blue and green channels; byte 1 is not used.
  const std::uint8_t s0 = static_cast<std::uint8_t>(seed);
  const std::uint8_t s2 = static_cast<std::uint8_t>(seed >> 16);
  const std::uint8_t s3 = static_cast<std::uint8_t>(seed >> 24);
  for (std::uint32_t y = 0; y < height; ++y) {
    std::uint8_t* px = row.data();
    // Red rises by 1 per column, green by 1 per row, and blue by 1 per column and per row, all
    // modulo 256; with seed 0, pixel (x 2, y 3) is 2, 3, 5.
    const auto green = static_cast<std::uint8_t>(s3 + y);
    for (std::uint32_t x = 0; x < width; ++x) {
      *px++ = static_cast<std::uint8_t>(s0 + x);
      *px++ = green;
      *px++ = static_cast<std::uint8_t>(s2 + x + y);
    }
    png_write_row(png, row.data());
  }
  // Finishes the stream without writing extra chunks.
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return true;
}

// Four characters for every three bytes, rounded up, plus the NUL; 5 bytes give 8 characters in a
// 9-byte buffer.
std::string base64(std::span<const std::uint8_t> bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');  // EVP_EncodeBlock adds a NUL
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  // The count returned excludes the NUL, so this trims it off.
  out.resize(static_cast<std::size_t>(n));
  return out;
}

// Little-endian, so the hash does not depend on the host's byte order.
void put_le32(EVP_MD_CTX* ctx, std::uint32_t v) {
  const unsigned char b[4] = {static_cast<unsigned char>(v), static_cast<unsigned char>(v >> 8),
                              static_cast<unsigned char>(v >> 16), static_cast<unsigned char>(v >> 24)};
  EVP_DigestUpdate(ctx, b, 4);
}

}  // namespace

// ---------------------------------------------------------------------------

std::vector<fs::path> corpus_dir_candidates(const std::optional<std::string>& explicit_dir,
                                            const std::optional<std::string>& environment_dir) {
  // The order is the priority: the explicit directory, then the environment's, then the path
  // recorded by the build, then two paths relative to the working directory.
  std::vector<fs::path> dirs;
  if (explicit_dir) dirs.emplace_back(*explicit_dir);
  if (environment_dir) dirs.emplace_back(*environment_dir);
#ifdef BENCH_CORPUS_APP_DIR
  // The application's source directory as recorded by the build.
  dirs.push_back(fs::path(BENCH_CORPUS_APP_DIR) / "../../apps/controller/api/prompt-corpus/bench-v2");
#endif
  dirs.emplace_back("apps/controller/api/prompt-corpus/bench-v2");
  dirs.emplace_back("prompt-corpus/bench-v2");
  return dirs;
}

Result<fs::path> first_corpus_dir(LoadProfile profile, std::span<const fs::path> candidates) {
  const std::string file = file_name(profile);
  for (const fs::path& dir : candidates) {
    std::error_code ec;
    // Errors land in ec, so a missing or unreadable entry just counts as absent, and the next
    // candidate is tried.
    if (fs::is_regular_file(dir / file, ec)) return dir;  // follows symbolic links
  }
  return std::unexpected(error::corpus("no " + file + " found in any corpus dir"));
}

Result<fs::path> resolve_corpus_dir(LoadProfile profile, const std::optional<std::string>& explicit_dir,
                                    const std::optional<std::string>& environment_dir) {
  return first_corpus_dir(profile, corpus_dir_candidates(explicit_dir, environment_dir));
}

// Stops at the first named directory equal to used. When used came from a fallback, every named
// directory gets a note. Paths are compared as written, not canonically.
std::vector<std::string> passed_over_notes(LoadProfile profile, const std::optional<std::string>& explicit_dir,
                                           std::string_view explicit_source, const fs::path& used,
                                           const std::optional<std::string>& environment_dir) {
  // The named directories come first in the lookup; each one before `used` was looked in and lacked the file.
  std::vector<std::pair<fs::path, std::string>> named;
  if (explicit_dir) named.emplace_back(*explicit_dir, std::string(explicit_source));
  if (environment_dir) named.emplace_back(*environment_dir, "BENCH_CORPUS_DIR");
  std::vector<std::string> notes;
  for (const auto& [dir, source] : named) {
    if (dir == used) break;
    notes.push_back("corpus directory `" + dir.string() + "` (" + source + ") has no " + file_name(profile) +
                    " \u2014 using `" + used.string() + "`");
  }
  return notes;
}

Result<Corpus> load(LoadProfile profile, std::optional<Objective> objective,
                    const std::optional<std::string>& explicit_dir, const std::optional<std::string>& environment_dir) {
  auto dir = resolve_corpus_dir(profile, explicit_dir, environment_dir);
  if (!dir) return std::unexpected(dir.error());
  const fs::path path = *dir / file_name(profile);
  const std::string shown = path.string();

  auto text = read_file(path);
  if (!text) return std::unexpected(text.error());
  const std::string_view all(*text);

  // Present only for vision profiles; it decides which image declaration every line must carry.
  const std::optional<ImageSpec> expected = v2::info(profile).image;
  std::vector<std::string> raw;  // the first kCorpusConversations prompts are all that is ever used
  std::size_t raw_total = 0;
  // Splits on newlines; a final line without one is still read, and once start passes the end the
  // loop stops.
  for (std::size_t start = 0; start < all.size();) {
    std::size_t nl = all.find('\n', start);
    if (nl == std::string_view::npos) nl = all.size();
    const std::string_view line = text::trim(all.substr(start, nl - start));
    start = nl + 1;
    // Blank lines are skipped and are never parsed.
    if (line.empty()) continue;

    auto facts = scan_line(line);
    if (!facts) return std::unexpected(error::corpus("bad line in " + shown + ": " + facts.error().payload));
    // Every parsed line, with or without a prompt, must declare exactly the expected image when
    // the profile has one, and no single-element images otherwise.
    const bool image_ok = expected ? (facts->image && facts->image->matches(*expected)) : !facts->image;
    if (!image_ok) {
      return std::unexpected(
          error::corpus("image declaration in " + shown + " does not match " + v2::to_string(expected)));
    }
    // raw_total counts every prompt in the file, while only the first kCorpusConversations are
    // kept.
    if (facts->prompt) {
      ++raw_total;
      if (raw.size() < v2::kCorpusConversations) raw.push_back(std::move(*facts->prompt));
    }
  }
  if (raw_total == 0) return std::unexpected(error::corpus("no prompts in " + shown));

  Corpus corpus;
  corpus.profile = profile;
  corpus.dir = *dir;
  // The probe uses the first prompt as written, without any session tag.
  corpus.probe_prompt = raw.front();

  std::vector<std::string> tags;
  tags.reserve(v2::kCorpusConversations);
  std::uint64_t bytes = 0;
  // Sizes are summed before anything is built, so an oversized corpus fails without allocating.
  // The 10 is "Session " (8 characters) plus ". " (2).
  for (std::uint32_t k = 0; k < v2::kCorpusConversations; ++k) {
    tags.push_back(v2::rng::session_tag(k, v2::kSuiteSeed));
    // Prompts repeat cyclically: with 3 prompts, conversation 4 uses raw[1] (4 mod 3).
    bytes += 10 + tags.back().size() + raw[k % raw.size()].size();
  }
  if (bytes > kMaxConversationBytes) {
    return std::unexpected(error::corpus("read " + shown + ": the " + std::to_string(v2::kCorpusConversations) +
                                         " conversations would take " + std::to_string(bytes) +
                                         " bytes, more than the limit of " + std::to_string(kMaxConversationBytes)));
  }
  corpus.prompts.reserve(v2::kCorpusConversations);
  for (std::uint32_t k = 0; k < v2::kCorpusConversations; ++k) {
    const std::string& prompt = raw[k % raw.size()];
    std::string& conv = corpus.prompts.emplace_back();
    conv.reserve(10 + tags[k].size() + prompt.size());
    conv.append("Session ").append(tags[k]).append(". ").append(prompt);
  }

  // Output lengths are sampled only for the serving objective; otherwise they stay absent and are
  // left out of the hash.
  corpus.sampled = objective == Objective::serving;
  if (corpus.sampled) {
    corpus.output_lens = v2::rng::sample_output_lens(profile, v2::kSuiteSeed, v2::kCorpusConversations);
  }
  corpus.image = expected;

  const std::string hash = corpus_hash16_with_images(corpus.prompts, corpus.output_lens, corpus.image);
  // Shaped as suite:profile, then "+sampled-s" and the seed only when sampled, then "@" and the
  // hash.
  corpus.bench_version = std::string(v2::kSuite) + ":" + std::string(v2::name(profile)) +
                         (corpus.sampled ? "+sampled-s" + std::to_string(v2::kSuiteSeed) : std::string()) + "@" +
                         hash;
  return corpus;
}

// A zero byte after each conversation keeps boundaries in the hash, so ["ab", "c"] and ["a", "bc"]
// differ.
std::string corpus_hash16_with_images(std::span<const std::string> conversations,
                                      const std::optional<std::vector<std::uint32_t>>& output_lens,
                                      const std::optional<ImageSpec>& image) {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  // ctx may be null here; the free takes care of either case before the throw.
  if (ctx == nullptr || EVP_DigestInit_ex(ctx, EVP_sha256(), nullptr) != 1) {
    EVP_MD_CTX_free(ctx);
    throw std::bad_alloc();  // SHA-256 is always available; only memory can run out
  }
  static constexpr unsigned char kZero = 0x00;
  for (const std::string& c : conversations) {
    EVP_DigestUpdate(ctx, c.data(), c.size());
    EVP_DigestUpdate(ctx, &kZero, 1);
  }
  // Each optional section opens with its own marker, so having lengths, images or both changes the
  // hash even when the numbers coincide.
  if (output_lens) {
    EVP_DigestUpdate(ctx, "\x01lens\x01", 6);
    for (std::uint32_t len : *output_lens) put_le32(ctx, len);
  }
  if (image) {
    EVP_DigestUpdate(ctx, "\x02images:gradient-rgb-v1\x02", 24);
    put_le32(ctx, image->count);
    put_le32(ctx, image->width);
    put_le32(ctx, image->height);
    put_le32(ctx, v2::kSuiteSeed);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digest_len = 0;
  EVP_DigestFinal_ex(ctx, digest, &digest_len);
  EVP_MD_CTX_free(ctx);

  static constexpr char kHex[] = "0123456789abcdef";
  // The first 8 digest bytes, as 16 lowercase hex digits.
  std::string out(16, '0');
  for (std::size_t i = 0; i < 8; ++i) {
    out[2 * i] = kHex[digest[i] >> 4];
    out[2 * i + 1] = kHex[digest[i] & 0x0f];
  }
  return out;
}

Result<std::vector<std::uint8_t>> synthetic_gradient_png(std::uint32_t width, std::uint32_t height,
                                                         std::uint32_t seed) {
  // width times height times 3 is checked in 64 bits before libpng ever sees the sizes.
  std::uint64_t pixels = 0, bytes = 0;
  if (__builtin_mul_overflow(std::uint64_t{width}, std::uint64_t{height}, &pixels) ||
      __builtin_mul_overflow(pixels, std::uint64_t{3}, &bytes)) {
    return std::unexpected(error::corpus("vision image dimensions overflow"));
  }
  std::vector<std::uint8_t> out;
  std::vector<std::uint8_t> row;
  PngSink sink{&out, {}};
  // volatile because encode_png changes it before a possible longjmp and this function reads it
  // afterwards.
  volatile PngStage stage = PngStage::header;
  if (!encode_png(width, height, seed, row, sink, stage)) {
    const char* prefix = stage == PngStage::header ? "encode vision PNG header: " : "encode vision PNG data: ";
    return std::unexpected(error::corpus(prefix + std::string(sink.message)));
  }
  return out;
}

// Each call takes a value n from the image cursor, and image j of that request gets index n·count
// + j; with count 2 and n 3 the indices are 6 and 7. An overflowing index is pinned at the
// maximum.
Result<std::vector<std::string>> next_image_urls(const Corpus& corpus) {
  std::vector<std::string> urls;
  if (!corpus.image) return urls;
  const ImageSpec spec = *corpus.image;
  const std::uint64_t n = corpus.image_cursor.take();
  urls.reserve(spec.count);
  for (std::uint32_t j = 0; j < spec.count; ++j) {
    std::uint64_t index = 0;
    if (__builtin_mul_overflow(n, std::uint64_t{spec.count}, &index) || __builtin_add_overflow(index, j, &index)) {
      index = std::numeric_limits<std::uint64_t>::max();
    }
    // Only the low 32 bits of the index feed the seed mix.
    const std::uint32_t seed = v2::rng::mix(static_cast<std::uint32_t>(index), v2::kSuiteSeed);
    auto png = synthetic_gradient_png(spec.width, spec.height, seed);
    // The first image that fails to encode fails the whole request's list.
    if (!png) return std::unexpected(png.error());
    urls.push_back("data:image/png;base64," + base64(*png));
  }
  return urls;
}

// Null when the line parses but has no non-empty string prompt; a syntax error still fails.
Result<std::optional<std::string>> line_prompt(std::string_view line) {
  auto facts = scan_line(line);
  if (!facts) return std::unexpected(facts.error());
  return std::move(facts->prompt);
}

}  // namespace bench::corpus
