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
      {"au", ".snd\x00\x00\x00\x18"s, "audio/basic"},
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
      {"mp4 compatible brand", mp4_box("isom", {"iso2", "mp41"}), "video/mp4"},
      {"mp4 brand only in the version field", mp4_box("isom", {}).substr(0, 12) + "mp42", kBinary},
      {"ftyp without mp4 brand", mp4_box("qt  ", {"qt  "}), kBinary},
      {"webm", "\x1A\x45\xDF\xA3\x9F\x42\x86\x81"s, "video/webm"},
      {"eot", std::string(34, '\x07') + "LP", "application/vnd.ms-fontobject"},
      {"eot marker one byte early", std::string(33, 'a') + "LP", kText},
      {"ttf", "\x00\x01\x00\x00\x00\x0E"s, "font/ttf"},
      {"otf", "OTTO\x00\x0B"s, "font/otf"},
      {"ttc", "ttcf\x00\x01"s, "font/collection"},
      {"woff", "wOFF\x00\x01"s, "font/woff"},
      {"woff2", "wOF2\x00\x01"s, "font/woff2"},
      {"gzip", "\x1F\x8B\x08\x00"s, "application/x-gzip"},
      {"zip", "PK\x03\x04\x14\x00"s, "application/zip"},
      {"rar 4", "Rar!\x1A\x07\x00\xCF"s, "application/x-rar-compressed"},
      {"rar 5", "Rar!\x1A\x07\x01\x00"s, "application/x-rar-compressed"},
      {"wasm",
       "\x00"
       "asm\x01\x00\x00\x00"s,
       "application/wasm"},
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
