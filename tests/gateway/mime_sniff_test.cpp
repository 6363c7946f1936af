#include "gateway/mime_sniff.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace kv::gateway {
namespace {

using namespace std::string_literals;

struct sniff_case {
  std::string name;
  std::string content;
  std::string_view type;
};

std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

constexpr std::string_view kHtml = "text/html; charset=utf-8";
constexpr std::string_view kText = "text/plain; charset=utf-8";
constexpr std::string_view kBinary = "application/octet-stream";

std::string png_signature() {
  return bytes({0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A});
}

std::string mp4_box(std::string major, std::vector<std::string> compatible) {
  std::string box = "ftyp" + major + bytes({0, 0, 2, 0});
  for (const auto& brand : compatible) box += brand;
  std::uint32_t size = static_cast<std::uint32_t>(box.size() + 4);
  return bytes({static_cast<int>(size >> 24), static_cast<int>((size >> 16) & 0xFF),
                static_cast<int>((size >> 8) & 0xFF), static_cast<int>(size & 0xFF)}) +
         box;
}

// An EBML header whose DocType element (42 82) holds `doctype`: its size byte(s), then its value;
// other header elements before and after it.
std::string webm_header(const std::string& doctype) {
  return "\x1A\x45\xDF\xA3\x9F\x42\x86\x81\x01\x42\xF7\x81\x01\x42\x82"s + doctype +
         "\x42\x87\x81\x04\x42\x85\x81\x02"s;
}

std::vector<sniff_case> cases() {
  std::vector<sniff_case> all = {
      // Every HTML tag, in upper and lower case, followed by either terminating byte.
      {"doctype", "<!DOCTYPE HTML>", kHtml},
      {"doctype lower", "<!doctype html><p>", kHtml},
      {"html", "<HTML>", kHtml},
      {"head", "<head>", kHtml},
      {"script", "<script src=x>", kHtml},
      {"iframe", "<IFRAME >", kHtml},
      {"h1", "<h1>Жалоба</h1>", kHtml},
      {"div", "<div class=a>", kHtml},
      {"font", "<font>", kHtml},
      {"table", "<table>", kHtml},
      {"a", "<a href=x>", kHtml},
      {"style", "<style>", kHtml},
      {"title", "<title>", kHtml},
      {"b", "<b>", kHtml},
      {"body", "<BoDy>", kHtml},
      {"br", "<br>", kHtml},
      {"p", "<p>", kHtml},
      {"comment", "<!-- x -->", kHtml},
      {"leading white space", " \t\n\x0C\r<html>", kHtml},
      // The tag must end with a blank or ">": anything else is no tag of the table.
      {"tag without terminator", "<htmlx>", kText},
      {"tag cut short", "<html", kText},
      {"tag with slash", "<br/>", kText},
      {"comment without terminator", "<!--x-->", kText},
      {"vertical tab is no white space", "\x0B<html>", kBinary},
      {"xml", "<?xml version=\"1.0\"?>", "text/xml; charset=utf-8"},
      {"xml after white space", "\n <?xml", "text/xml; charset=utf-8"},
      {"xml is case sensitive", "<?XML", kText},
      {"pdf", "%PDF-1.7", "application/pdf"},
      {"pdf after white space", " %PDF-1.7", kText},
      {"postscript", "%!PS-Adobe-3.0", "application/postscript"},
      {"utf-16be bom", "\xFE\xFF\x00h"s, "text/plain; charset=utf-16be"},
      {"utf-16le bom", "\xFF\xFEh\x00"s, "text/plain; charset=utf-16le"},
      {"utf-8 bom", "\xEF\xBB\xBFhi", "text/plain; charset=utf-8"},
      {"bom needs four bytes", "\xFE\xFF", kText},
      {"ico", "\x00\x00\x01\x00\x01\x00"s, "image/x-icon"},
      {"cursor", "\x00\x00\x02\x00\x01\x00"s, "image/x-icon"},
      {"bmp", "BM\x36\x00\x00\x00"s, "image/bmp"},
      {"gif87a", "GIF87a", "image/gif"},
      {"gif89a", "GIF89a\x01\x00"s, "image/gif"},
      {"webp", "RIFF\x24\x00\x00\x00WEBPVP8 "s, "image/webp"},
      {"png", png_signature() + "\x00\x00\x00\rIHDR"s, "image/png"},
      {"png signature alone", png_signature(), "image/png"},
      {"png signature cut", png_signature().substr(0, 7), kBinary},
      {"jpeg", "\xFF\xD8\xFF\xE0\x00\x10JFIF"s, "image/jpeg"},
      {"au is no row of the standard", ".snd\x00\x00\x00\x18"s, kBinary},
      {"aiff",
       "FORM\x00\x00\x10\x00"
       "AIFFCOMM"s,
       "audio/aiff"},
      {"mp3 id3", "ID3\x04\x00"s, "audio/mpeg"},
      {"ogg", "OggS\x00\x02"s, "application/ogg"},
      {"midi", "MThd\x00\x00\x00\x06\x00\x01"s, "audio/midi"},
      {"avi",
       "RIFF\x10\x00\x00\x00"
       "AVI LIST"s,
       "video/avi"},
      {"wave", "RIFF\x10\x00\x00\x00WAVEfmt "s, "audio/wave"},
      {"mp4 major brand", mp4_box("mp42", {"isom"}), "video/mp4"},
      {"mp4 major brand of an 8-byte box", bytes({0, 0, 0, 8}) + "ftypmp42", "video/mp4"},
      {"mp4 major brand past a box size that is no multiple of 4", bytes({0, 0, 0, 9}) + "ftypmp42",
       kBinary},
      {"mp4 major brand in a box longer than the data", bytes({0, 0, 0, 16}) + "ftypmp42", kBinary},
      {"mp4 compatible brand", mp4_box("isom", {"iso2", "mp41"}), "video/mp4"},
      {"mp4 brand only in the version field", mp4_box("isom", {}).substr(0, 12) + "mp42", kBinary},
      {"ftyp without mp4 brand", mp4_box("qt  ", {"qt  "}), kBinary},
      {"webm", webm_header("\x84webm"), "video/webm"},
      {"webm after zero padding", webm_header("\x86\x00\x00webm"s), "video/webm"},
      {"webm with a two-byte size", webm_header("\x40\x04webm"), "video/webm"},
      {"matroska is not webm", webm_header("\x88matroska"), kBinary},
      {"ebml magic alone", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, kBinary},
      {"webm doctype past byte 38",
       "\x1A\x45\xDF\xA3"s + std::string(34, 'a') + "\x42\x82\x84webm\x42"s, kBinary},
      // A browsing context sniffs no fonts.
      {"eot is not sniffed", std::string(34, '\x07') + "LP", kBinary},
      {"eot marker one byte early", std::string(33, 'a') + "LP", kText},
      {"ttf is not sniffed", "\x00\x01\x00\x00\x00\x0E"s, kBinary},
      {"otf is not sniffed", "OTTO\x00\x0B"s, kBinary},
      {"ttc is not sniffed", "ttcf\x00\x01"s, kBinary},
      {"woff is not sniffed", "wOFF\x00\x01"s, kBinary},
      {"woff2 is not sniffed", "wOF2\x00\x01"s, kBinary},
      {"woff text is text", "wOFF", kText},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5 is no row of the standard", "Rar!\x1A\x07\x01\x00"s, kBinary},
      {"wasm is no row of the standard",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       kBinary},
      // The text-or-binary rule.
      {"empty", "", kText},
      {"plain text", "Жалоба на игрока", kText},
      {"only white space", " \n\t", kText},
      {"escape and form feed are text", "a\x1B\x0C", kText},
      {"nul is binary", "abc\x00"s, kBinary},
      {"control byte is binary", "abc\x01", kBinary},
      {"binary after 512 bytes is not seen", std::string(512, 'a') + "\x00"s, kText},
      {"tag after 512 bytes is not seen", std::string(512, ' ') + "<html>", kText},
  };
  return all;
}

TEST(MimeSniff, EveryRowOfTheTable) {
  for (const auto& c : cases()) {
    EXPECT_EQ(sniff_content_type(c.content), c.type) << c.name;
  }
}

TEST(MimeSniff, HtmlBeatsLaterRowsAndOrderDecides) {
  // "<!--" is matched as HTML before the XML row; a PNG signature after white space is text.
  EXPECT_EQ(sniff_content_type("<!-- <?xml -->"), kHtml);
  EXPECT_EQ(sniff_content_type(" " + png_signature()), kBinary);
  // An mp4 box whose declared size runs past the 512 sniffed bytes does not count.
  std::string long_box = mp4_box("mp42", std::vector<std::string>(200, "isom"));
  EXPECT_EQ(sniff_content_type(long_box), kBinary);
}

}  // namespace
}  // namespace kv::gateway
