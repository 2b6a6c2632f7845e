// Assembled strings and name rules: the assembled view, names and hosts built
// from pieces, aliased fetching, encoded command names and PowerShell folded
// to lower case.
#include "detect/assembled.h"

#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "detect/aliascall.h"
#include "detect/bytesearch.h"
#include "detect/hexname.h"
#include "detect/psfold.h"
#include "detect/splitcall.h"

namespace ravo::detect {

namespace {

using Strings = std::vector<std::string>;

TEST(AsmUnquote, Escapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"\"abc\"", "abc"},
      {"'\\x65v\\x61l'", "eval"},
      {"\"caf\\u00e9\"", "caf\xc3\xa9"},
      {"\"\\uD800\"", "\xef\xbf\xbd"},
      {"\"\\x6\"", "x6"},
      {"\"\\u12\"", "u12"},
      {"\"a\\\"", "a\\"},
      {"\"\\0\\n\\r\\t\\q\"", std::string("\0\n\r\tq", 5)},
      {"x", ""},
      {"``", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(asmUnquote(in), want) << in;
}

TEST(ResolveConstStrings, ResolvesChainsOfLiteralsAndNames) {
  auto v = resolveConstStrings("var a = \"ev\";\nvar b = a + \"al\";\nc = c + 'x';\nd = nowhere + 'x';\n"
                               "e = 'one'; e = 'two';\nconst f = b\ng = 'p' + b + 'q';\ng = b;\n");
  EXPECT_EQ(v["b"], "eval");
  EXPECT_EQ(v["f"], "eval");
  EXPECT_EQ(v["e"], "two");
  EXPECT_EQ(v["g"], "eval");  // the last assignment's pieces only, fewer than the first's
  EXPECT_FALSE(v.count("c"));
  EXPECT_FALSE(v.count("d"));
}

// Names are tried in the order of their first assignment: a chain written
// forwards resolves in one pass; written backwards, one link a pass, so the
// 8 passes stop short of its last two links, the same way every run.
TEST(ResolveConstStrings, OrderOfFirstAssignmentMakesDeepChainsStable) {
  std::string forward = "v0 = 'x';\n", backward;
  for (int i = 1; i <= 9; ++i) forward += "v" + std::to_string(i) + " = v" + std::to_string(i - 1) + " + 'x';\n";
  for (int i = 9; i >= 1; --i) backward += "v" + std::to_string(i) + " = v" + std::to_string(i - 1) + " + 'x';\n";
  backward += "v0 = 'x';\n";
  EXPECT_EQ(resolveConstStrings(forward).size(), 10u);
  auto back = resolveConstStrings(backward);
  EXPECT_EQ(back.size(), 8u);
  EXPECT_EQ(back["v7"], std::string(8, 'x'));
  EXPECT_FALSE(back.count("v8"));
  for (int run = 0; run < 5; ++run) EXPECT_EQ(resolveConstStrings(backward), back);
}

TEST(ResolveConstStrings, ValueLimit) {
  const std::string atLimit = "a = '" + std::string(kAsmValueLimit, 'x') + "';\n";
  const std::string over = "a = '" + std::string(kAsmValueLimit + 1, 'x') + "';\n";
  EXPECT_EQ(resolveConstStrings(atLimit)["a"].size(), kAsmValueLimit);
  EXPECT_TRUE(resolveConstStrings(over).empty());
  const std::string chain = std::string("\"") + std::string(kAsmValueLimit, 'y') + "\"";
  EXPECT_EQ(asmJoin(chain + " + ''", {}).parts, 2);
  EXPECT_EQ(asmJoin(chain + " + 'z'", {}).parts, -1);
}

// Resolution stops once the values resolved reach the budget, taking names
// in the order of their first assignment; a name waiting on one that
// resolves later is joined then, and set aside if that takes it past the
// value limit.
TEST(ResolveConstStrings, BudgetAndWaitingNames) {
  const std::string big(kAsmValueLimit, 'x');
  std::string t = "w = n5 + 'y';\nlong = n6 + 'z';\n";
  for (int i = 39; i >= 0; --i) t += "n" + std::to_string(i) + " = '" + big + "';\n";
  const auto v = resolveConstStrings(t);
  const size_t fit = kAsmResolveBudget / kAsmValueLimit;  // names of the limit's size
  ASSERT_EQ(v.size(), fit);
  for (int i = 39; i >= 0; --i) EXPECT_EQ(v.count("n" + std::to_string(i)), i >= 40 - static_cast<int>(fit) ? 1u : 0u) << i;
  EXPECT_FALSE(v.count("w"));
  const auto small = resolveConstStrings("a = b + c + 'x';\nb = '1';\nc = b + '2';\nd = c + '" +
                                         std::string(kAsmValueLimit - 2, 'y') + "';\ne = '" + big + "' + b;\n");
  EXPECT_EQ(small, (std::map<std::string, std::string, std::less<>>{
                       {"a", "112x"}, {"b", "1"}, {"c", "12"}, {"d", "12" + std::string(kAsmValueLimit - 2, 'y')}}));
}

TEST(AsmChains, PlusDotAndConcat) {
  EXPECT_EQ(asmChains("x = \"ev\" + 'al';"), (std::vector<std::string_view>{"\"ev\" + 'al'"}));
  EXPECT_EQ(asmChains("$u = 'ht' . 'tp://a.example.com' . $p;"),
            (std::vector<std::string_view>{"'ht' . 'tp://a.example.com' . $p"}));
  EXPECT_EQ(asmChains("y = \"child_\".concat(\"pro\", c)"), (std::vector<std::string_view>{"\"child_\".concat(\"pro\", c)"}));
  // A concat chain reaching past the window is cut where the window ends.
  const std::string far = "a.concat(" + std::string(600, ' ') + "b)";
  EXPECT_TRUE(asmChains(far).empty());
}

struct Case {
  const char* name;
  std::string text;
  Strings want;
};

TEST(SplitCallCaps, NamesThatExistOnlyOnceJoined) {
  const std::vector<Case> cases = {
      {"js plus", "window[\"ev\" + \"al\"](code);\n", {"exec"}},
      {"js variable", "var a = \"ev\";\nvar b = a + \"al\";\nwindow[b](payload);\n", {"exec"}},
      {"js concat", "const m = require(\"child_\".concat(\"process\"));\n", {"exec"}},
      {"js escapes", "const m = require('\\x63hild_process');\n", {"exec"}},
      {"php dots", "$f = 'sys' . 'tem'; $f($_GET['c']);\n", {"exec"}},
      {"python getattr", "getattr(os, 'sys' + 'tem')('id')\n", {"exec"}},
      {"powershell", "$c = New-Object (\"Net.Sockets.\" + \"TCPClient\")('10.0.0.1', 443)\n& ('Invoke-' + 'Expression') $x\n",
       {"network-shell", "exec"}},
      {"fetch and recon", "x = 'who' + 'ami'; y = 'fet' + 'ch';\n", {"recon", "fetch"}},
      // Near misses from ordinary code.
      {"single literal", "eval_mode = \"eval\"\n", {}},
      {"greeting", "msg = \"Hello, \" + name + \"!\"\n", {}},
      {"unassigned name", "cmd = \"ev\" + suffix\n", {}},
      {"longer word", "label = 'system' + 'atic'\n", {}},
      {"sentence", "raise ValueError(\"exec\" + \"ution failed\")\n", {}},
      {"escape of another word", "s = '\\x41BC'\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(splitCallCapsIn(c.text, newAsmView(c.text)), c.want) << c.name;
  EXPECT_TRUE(splitCallCapsIn("x", std::nullopt).empty());
}

TEST(AssembledHosts, URLsThatExistOnlyOnceJoined) {
  const std::vector<Case> cases = {
      {"js variable host", "var h = \"evil\" + \".example.com\";\nfetch(\"https://\" + h + \"/x\");\n", {"evil.example.com"}},
      {"php dot keeps the literal's dot", "$u = 'https://cdn' . '.example.org/p';\n", {"cdn.example.org"}},
      {"user part never kept", "u = 'http://user:pw@' + 'c2.example.net'\n", {"c2.example.net"}},
      {"svg", "s = \"<svg xmlns='http://www.w3.org/2000/svg'>\" + \"<a href='http://x.example.com'/>\"\n", {}},
      {"doctype", "  s = \"  <!DOCTYPE html>\" + \"http://x.example.com\"\n", {}},
      {"xmlns anywhere", "s = \"<a xmlns=\" + \"'http://x.example.com'\"\n", {}},
      {"namespace host", "ns = \"http://schemas.\" + \"microsoft.com/x\"\n", {}},
      {"schema domain", "ns = \"http://www.\" + \"w3.org/1999/xhtml\" + \"http://\" + \"w3.org\"\n", {}},
      {"three characters", "u = \"http://a\" + \".b\"\n", {}},
      {"unresolved", "u = \"https://docs.example.com/\" + page\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(assembledHostsIn(newAsmView(c.text)), c.want) << c.name;
  EXPECT_TRUE(assembledHostsIn(std::nullopt).empty());
}

TEST(AliasCaps, FetchingFunctionsUnderAnotherName) {
  const std::vector<Case> cases = {
      {"js alias", "const get = fetch;\nget(u);\n", {"fetch"}},
      {"js global alias", "let f = globalThis.fetch\n", {"fetch"}},
      {"js bind", "const g = window.fetch.bind(window);\n", {"fetch"}},
      {"js lookup", "var f = window['fetch'];\n", {"fetch"}},
      {"node http", "const get = require('https').get;\n", {"fetch"}},
      {"node client", "const post = axios.post;\n", {"fetch"}},
      {"py import as", "from urllib.request import Request, urlopen as op\n", {"fetch"}},
      {"py requests as", "from requests import get as g\n", {"fetch"}},
      {"py kept", "def f():\n    o = urllib.request.urlopen\n", {"fetch"}},
      {"py requests kept", "g = requests.get  # short\n", {"fetch"}},
      {"ps alias", "Set-Alias -Name dl -Value Invoke-WebRequest\n", {"fetch"}},
      {"ps new alias", "new-alias x iwr\n", {"fetch"}},
      {"php name", "$f = 'file_get_contents'; $f($u);\n", {"fetch"}},
      // Near misses.
      {"js call", "const data = await fetch(url);\n", {}},
      {"js prefetch", "const p = prefetch;\n", {}},
      {"js property", "options.fetch = true;\n", {}},
      {"py import", "from urllib.request import urlopen\n", {}},
      {"py call", "r = requests.get(url)\n", {}},
      {"ps other alias", "Set-Alias ll Get-ChildItem\n", {}},
      {"php other name", "$f = 'strlen';\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(aliasCaps(c.text), c.want) << c.name;
  EXPECT_TRUE(aliasCaps("").empty());
}

TEST(HexNameCaps, DecodedCommandNames) {
  const std::vector<Case> cases = {
      {"py base64", "import base64, os\nos.system(base64.b64decode(\"YmFzaA==\").decode() + ' -i')\n", {"encoded-command"}},
      {"node hex", "spawn(Buffer.from(\"2f62696e2f7368\", \"hex\").toString())\n", {"encoded-command"}},
      {"js atob unpadded", "const c = atob('Y3VybA');\n", {"encoded-command"}},
      {"ps base64", "$base64 = 'cG93ZXJzaGVsbA=='\n[Convert]::FromBase64String($base64)\n", {"encoded-command"}},
      {"php hex2bin", "$c = hex2bin('7368656c6c'); // hex\n$d = hex2bin(\"2020776765742020\");\n", {"encoded-command"}},
      {"two characters", "x = bytes.fromhex('6e63')  # hex\n", {}},
      {"b16decode only", "x = b16decode('62617368')\n", {}},
      {"b16decode with the word hex", "# hex\nx = b16decode('62617368')\n", {"encoded-command"}},
      {"no decoder call", "colors = {'hex': 'ffffff', 'cmd': '636d64'}\n", {}},
      {"ordinary hex", "key = bytes.fromhex('deadbeefcafe')\n", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(hexNameCaps(c.text), c.want) << c.name;

  std::string fill = "atob(x)\n";
  for (int i = 0; i < kHexNameLiterals - 1; ++i) fill += "'abcd' ";
  EXPECT_EQ(hexNameCaps(fill + "'YmFzaA=='"), Strings{"encoded-command"});
  EXPECT_TRUE(hexNameCaps(fill + "'abcd' 'YmFzaA=='").empty());
}

// ASCII runs are lowered in bulk between the runes lowered one by one; a byte
// that starts no rune is kept as it is.
TEST(UnicodeLower, RunsAndRunes) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"AZaz@[`{09", "azaz@[`{09"},
      {"aB\xc3\x89" "cD", "ab\xc3\xa9" "cd"},      // É between ASCII runs
      {"\xc3\x89\xc3\x89", "\xc3\xa9\xc3\xa9"},  // runes only
      {"X\xffY\xc3", "x\xffy\xc3"},              // invalid and cut-short bytes
      {"\xc4\xb0NVOKE", "invoke"},                 // U+0130 lowers to "i"
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(unicodeLower(in), want) << in;
}

TEST(PsFoldedCaps, PowerShellInAnyCase) {
  EXPECT_TRUE(isPowerShellFile("X.PS1"));
  EXPECT_TRUE(isPowerShellFile("m.Psm1"));
  EXPECT_FALSE(isPowerShellFile("ps1.txt"));
  EXPECT_EQ(psFoldedCaps("X.PS1", "InVoKe-ExPrEsSiOn $c\n(New-Object NET.WEBCLIENT).DownloadString($u)\n"),
            (Strings{"exec", "fetch"}));
  EXPECT_EQ(psFoldedCaps("run.sh", "PWSH -c 'IEX(New-Object Net.WebClient)'\n"), (Strings{"exec", "fetch"}));
  // U+0130 lower-cases to "i".
  EXPECT_EQ(psFoldedCaps("a.ps1", "\xc4\xb0nvoke-Expression $x\n"), Strings{"exec"});
  EXPECT_TRUE(psFoldedCaps("a.py", "Invoke-Expression\n").empty());
  EXPECT_TRUE(psFoldedCaps("a.ps1", "").empty());

  // The name in any case at every offset around the vector steps, cut short
  // at the text's end, or broken in the middle: the quick test for the name
  // answers as the lower-cased text does, with vectors and without.
  for (const std::string name : {"PoWeRsHeLl", "pwsH", "pOWERSHELX", "pwsh"}) {
    for (size_t at = 0; at < 70; ++at) {
      for (size_t cut : {size_t{0}, size_t{1}}) {
        std::string text(at, 'p');
        text += name.substr(0, name.size() - cut) + " iex(x) ";
        text.resize(text.size() + (at % 3) * 17, 'L');
        for (bool noVector : {false, true}) {
          bytesearch_testing::SetNoVector(noVector);
          const auto fast = psFoldedCaps("run.sh", text);
          textrules_testing::SetPlain(true);
          EXPECT_EQ(fast, psFoldedCaps("run.sh", text)) << text;
          textrules_testing::SetPlain(false);
        }
        bytesearch_testing::SetNoVector(false);
      }
    }
  }
}

TEST(AssembledRules, TextsOver8MiBGiveNothing) {
  std::string text = "x = 'ev' + 'al'; const get = fetch;\natob('YmFzaA==')\n";
  text.resize(kAsmTextLimit + 1, ' ');
  EXPECT_FALSE(newAsmView(text));
  EXPECT_TRUE(aliasCaps(text).empty());
  EXPECT_TRUE(hexNameCaps(text).empty());
  EXPECT_TRUE(psFoldedCaps("a.ps1", text).empty());
  text.resize(kAsmTextLimit);
  EXPECT_TRUE(newAsmView(text));
  EXPECT_EQ(aliasCaps(text), Strings{"fetch"});
}

// The chains and variables found by reading the places a match can hold equal
// those RE2's find-all gives over the whole text (the plain rules): named
// cases where a literal reaches back before an operator, escapes, failing
// literals and keywords, then random texts of the tokens that matter.
TEST(AsmChains, HandMatchersGiveRE2sMatches) {
  auto both = [](const std::string& t) {
    textrules_testing::SetPlain(true);
    const auto chains = asmChains(t);
    const auto vars = resolveConstStrings(t);
    textrules_testing::SetPlain(false);
    std::vector<std::pair<size_t, size_t>> plain, fast;
    for (auto c : chains) plain.emplace_back(c.data() - t.data(), c.size());
    for (auto c : asmChains(t)) fast.emplace_back(c.data() - t.data(), c.size());
    EXPECT_EQ(fast, plain) << t;
    EXPECT_EQ(resolveConstStrings(t), vars) << t;
  };
  const std::string named[] = {
      "\"abc + d\" + e",          // the literal before the first "+" starts the match
      "\"a\\\"b\" + c",           // an escaped quote inside the first literal
      "'x\\\n' + 'y' + z",       // an escaped line feed: that literal fails
      "9abc + d; 0x1f+a",          // identifiers after digits
      "'a' . 'b'.c . \"d\"",        // a dot chain going on with any piece
      "'.'.join(x) + '.' . y",     // a dot inside literals
      "xvar foo = 'a' + 'b';\nlet = 5\nconst k = v\n+ 'w' (",  // keywords, a line feed ending a value
      "a := 'x'\nb == 'y'\nc = 'z' + d(",
      "\"unterminated + 'a' + b",
      "a = 'x' + \n 'y'\n",
      "d:QUJDREVGR0hJSktMTU5P=\"\nn = -1\nw = (v)\nm ==\t'q'\nx =\n\n  'y'\n",  // values that open with no piece
  };
  for (const auto& t : named) both(t);
  // Literals closing at each place around the 16 bytes read in place
  // first, with an escape (the closing quote's too) about there, and at the
  // text's end or short of it.
  for (size_t len = 0; len < 40; ++len)
    for (size_t esc : {size_t{0}, size_t{14}, size_t{15}, size_t{16}, size_t{17}, len - 1})
      for (size_t tail : {0, 1, 20}) {
        std::string lit(len, 'x');
        if (esc > 0 && esc < len) lit[esc] = '\\';
        both("a = \"" + lit + "\" + b" + std::string(tail, ' ') + (tail ? ";" : ""));
        both("'" + lit + "' . 'y'");
      }
  const char* tokens[] = {"a",  "b1", "9",  "$",  "_",  "\"", "'", "\\", "\n", " ", "+", ".", "=", ":",
                          ";",  ",",  ")",  "(", "concat", "const ", "let ", "var ", "ev", "\"eval\"", "'al'"};
  std::mt19937 rng(20);
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    for (int n = static_cast<int>(rng() % 24); n > 0; --n) t += tokens[rng() % std::size(tokens)];
    both(t);
  }
  // Texts long enough for the 64-place steps, with and without vectors; some
  // with stretches of several steps that hold no operator worth a visit.
  for (int i = 0; i < 1500; ++i) {
    std::string t;
    for (int n = 40 + static_cast<int>(rng() % 120); n > 0; --n) {
      t += tokens[rng() % std::size(tokens)];
      if (i % 2 && rng() % 16 == 0)
        for (size_t k = 60 + rng() % 200; k > 0; k -= std::min<size_t>(k, 6)) t += "ab.cd ";
    }
    for (bool noVector : {false, true}) {
      bytesearch_testing::SetNoVector(noVector);
      both(t);
    }
    bytesearch_testing::SetNoVector(false);
  }
}

// The hand-written matchers of the escaped-literal pattern (split-call
// names) and of the literal pattern (encoded command names) give RE2's
// matches: named cases of escapes, line feeds, failing and nested literals of
// other kinds, then random texts of the bytes that matter.
TEST(LiteralMatchers, GiveRE2sMatches) {
  ASSERT_TRUE(splitcall_testing::HandMatched());
  ASSERT_TRUE(hexname_testing::HandMatched());
  auto both = [](const std::string& t) {
    EXPECT_EQ(splitcall_testing::escapedLiterals(t, false), splitcall_testing::escapedLiterals(t, true)) << t;
    EXPECT_EQ(hexname_testing::literals(t, false), hexname_testing::literals(t, true)) << t;
  };
  const std::string named[] = {
      "'\\x65val' \"a\\\"b\" `x\ny`",  // each kind, an escaped quote, a line feed inside back quotes
      "\"ab\ncd\" 'e'",                // a raw line feed ends a double-quoted literal
      "'a\\\nb' 'c'",                  // an escaped line feed fails the literal
      "`a\\\n` `b`",
      "\"it's\" 'x \"y\" z' \"",       // quotes of other kinds inside, an unclosed one at the end
      "'\\'' '\\\\' \"\\",             // an escaped quote, an escaped backslash, a backslash at the end
      "\"a\\\"'b'\\\"c\" 'd",          // escaped quotes of its kind around a literal of another kind
      "'YmFzaA==' \"abcd\" 'abc' `Y3VybA` 'ab==c' 'abcd===' 'abcd=\"",  // literal contents
      "\"abcd'efgh\" '2f62696e2f7368'",
  };
  for (const auto& t : named) both(t);
  // Literals of each kind closing at each place around the 16 bytes the
  // split-call scan reads in place first, with an escape or a line feed
  // about there, and at the text's end or short of it.
  for (size_t len = 0; len < 40; ++len)
    for (size_t at : {size_t{0}, size_t{14}, size_t{15}, size_t{16}, size_t{17}, len - 1})
      for (char mark : {'\\', '\n'})
        for (size_t tail : {0, 1, 20})
          for (char q : {'"', '\'', '`'}) {
            std::string lit(len, 'x');
            if (at > 0 && at < len) lit[at] = mark;
            both(q + lit + q + std::string(tail, ' ') + (tail ? "'y'" : ""));
          }
  const char bytes[] = "\"'`\\\n a=+/x0";
  std::mt19937 rng(31);
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    for (int n = static_cast<int>(rng() % 40); n > 0; --n) t.push_back(bytes[rng() % (sizeof bytes - 1)]);
    both(t);
  }
}

// Hostile texts: a megabyte of concat calls, chains, assignments, quotes or
// one letter gives an answer quickly.
TEST(AssembledRules, HostileTextsStayBounded) {
  const std::string pieces[] = {"concat", "'a'.concat('b',c)", "'a'+", "a=b+'c';", "\"", "p", "atob('YmFzaA==') hex ",
                                "'\\x", "\"\\u\n'", "`\\\"\\x", "+'", "=\"\\\"", "'\\'+", "a.'b'", "x=\n"};
  for (const auto& p : pieces) {
    std::string text;
    while (text.size() < (1u << 20)) text += p;
    const auto t0 = std::chrono::steady_clock::now();
    const auto view = newAsmView(text);
    (void)splitCallCapsIn(text, view);
    (void)assembledHostsIn(view);
    (void)aliasCaps(text);
    (void)hexNameCaps(text);
    (void)psFoldedCaps("a.sh", text);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10)) << p;
  }
}

}  // namespace
}  // namespace ravo::detect
