"""Text analysis: the tokenizers against the Unicode Character Database on
every scalar value, the word segmenter against jieba on a Chinese corpus, and
the two module functions of the segmenter's dictionary.

The tokenizers and the segmenter have no Python API of their own; the
developer tool tarn_text_tool, built with the module, exposes them.
"""
import logging
import pathlib
import re
import subprocess
import sys
import textwrap

import pytest

import tarn_native as tn

ROOT = pathlib.Path(__file__).resolve().parents[2]
UCD = pathlib.Path("/usr/share/unicode")  # Debian's unicode-data
CORPUS = [pathlib.Path("/usr/share/games/fortunes") / name  # Debian's fortunes-zh
          for name in ("chinese", "tang300", "song100")]


def text_tool():
    candidates = sorted(ROOT.glob("build/*/tarn_text_tool"), key=lambda p: p.stat().st_mtime)
    if not candidates:
        pytest.fail("tarn_text_tool is not built; run `make build` or `make test-cpp`")
    return candidates[-1]


def run_tool(*args, text):
    """Items (str) printed by the tool for `text`, read as "{length}:{bytes}\\n"."""
    out = subprocess.run([str(text_tool()), *args], input=text.encode("utf-8"),
                         capture_output=True, check=True).stdout
    items, pos = [], 0
    while pos < len(out):
        colon = out.index(b":", pos)
        n = int(out[pos:colon])
        items.append(out[colon + 1:colon + 1 + n].decode("utf-8"))
        assert out[colon + 1 + n:colon + 2 + n] == b"\n"
        pos = colon + 2 + n
    return items


# ---- Unicode Character Database reference ---------------------------------

def ucd_ranges(name, wanted):
    """Code points of the properties `wanted` in a UCD property file."""
    found = {w: set() for w in wanted}
    for line in (UCD / name).read_text(encoding="utf-8").splitlines():
        line = line.split("#", 1)[0].strip()
        if not line:
            continue
        cps, prop = (f.strip() for f in line.split(";")[:2])
        if prop in found:
            lo, _, hi = cps.partition("..")
            found[prop].update(range(int(lo, 16), int(hi or lo, 16) + 1))
    return found


class Ucd:
    def __init__(self):
        self.version = re.search(r"-(\d+\.\d+)\.\d+\.txt",
                                 (UCD / "DerivedCoreProperties.txt").open().readline()).group(1)
        derived = ucd_ranges("DerivedCoreProperties.txt",
                             ["Alphabetic", "Cased", "Case_Ignorable"])
        self.alphabetic = derived["Alphabetic"]
        self.cased = derived["Cased"]
        self.case_ignorable = derived["Case_Ignorable"]
        self.white_space = ucd_ranges("PropList.txt", ["White_Space"])["White_Space"]
        self.numeric = set()
        self.lower = {}
        first = None
        for line in (UCD / "UnicodeData.txt").read_text(encoding="utf-8").splitlines():
            f = line.split(";")
            cp, name, gc = int(f[0], 16), f[1], f[2]
            if name.endswith(", First>"):
                first = cp
                continue
            span = range(first, cp + 1) if name.endswith(", Last>") else (cp,)
            if gc in ("Nd", "Nl", "No"):
                self.numeric.update(span)
            if f[13]:
                self.lower[cp] = chr(int(f[13], 16))
        for line in (UCD / "SpecialCasing.txt").read_text(encoding="utf-8").splitlines():
            fields = [x.strip() for x in line.split("#", 1)[0].split(";")]
            if len(fields) == 5 and fields[4] == "":  # no condition
                self.lower[int(fields[0], 16)] = "".join(chr(int(x, 16)) for x in fields[1].split())

    def is_token_char(self, c):
        cp = ord(c)
        if cp < 0x80:
            return c.isascii() and c.isalnum()
        return cp in self.alphabetic or cp in self.numeric

    def to_lower(self, s):
        """Full lower-casing of `s`, with the Final_Sigma condition for U+03A3."""
        out = []
        for i, c in enumerate(s):
            if c == "\u03a3":
                out.append("\u03c2" if self.final_sigma(s, i) else "\u03c3")
            else:
                out.append(self.lower.get(ord(c), c))
        return "".join(out)

    def final_sigma(self, s, i):
        j = i - 1
        while j >= 0 and ord(s[j]) in self.case_ignorable:
            j -= 1
        if j < 0 or ord(s[j]) not in self.cased:
            return False
        j = i + 1
        while j < len(s) and ord(s[j]) in self.case_ignorable:
            j += 1
        return j == len(s) or ord(s[j]) not in self.cased

    def standard_tokens(self, text):
        tokens, run = [], []
        for c in text:
            if self.is_token_char(c):
                run.append(c)
            elif run:
                tokens.append(self.to_lower("".join(run)))
                run = []
        if run:
            tokens.append(self.to_lower("".join(run)))
        return tokens

    def whitespace_tokens(self, text):
        tokens, run = [], []
        for c in text:
            if ord(c) not in self.white_space:
                run.append(c)
            elif run:
                tokens.append("".join(run))
                run = []
        if run:
            tokens.append("".join(run))
        return tokens


@pytest.fixture(scope="module")
def ucd():
    if not (UCD / "DerivedCoreProperties.txt").exists():
        pytest.fail("the Unicode Character Database is missing; install Debian's unicode-data")
    data = Ucd()
    tool_version = subprocess.run([str(text_tool()), "unicode-version"], capture_output=True,
                                  text=True, check=True).stdout.strip()
    # Compare like with like: character data of another version would differ
    # by the characters it adds.
    assert re.match(r"\d+\.\d+", tool_version).group(0) == data.version, (
        f"ICU has Unicode {tool_version}, {UCD} has {data.version}")
    return data


SCALARS = [chr(cp) for cp in range(0x110000) if not 0xD800 <= cp <= 0xDFFF]


def first_difference(got, want):
    for i, (g, w) in enumerate(zip(got, want)):
        if g != w:
            return i, g, w
    return min(len(got), len(want)), got[len(want):][:1], want[len(got):][:1]


def assert_same_tokens(got, want, what):
    if got != want:
        i, g, w = first_difference(got, want)
        pytest.fail(f"{what}: first difference at token {i} of {len(want)}: "
                    f"got {repr(g)[:80]}, expected {repr(w)[:80]}")


def test_standard_tokenizer_on_every_scalar_value(ucd):
    # "x" before each character gives exactly one token per character:
    # "x" + its lower-case form when it belongs to tokens, "x" alone when it
    # separates. The cased "x" also puts a capital sigma in final position.
    text = "".join(f" x{c}" for c in SCALARS)
    assert_same_tokens(run_tool("tokenize", "standard", text=text),
                       ucd.standard_tokens(text), "characters one by one")


def test_standard_tokenizer_on_all_scalar_values_in_a_row(ucd):
    text = "".join(SCALARS)
    assert_same_tokens(run_tool("tokenize", "standard", text=text),
                       ucd.standard_tokens(text), "maximal runs")


def test_whitespace_tokenizer_on_every_scalar_value(ucd):
    text = "".join(f"a{c}b\n" for c in SCALARS)
    assert_same_tokens(run_tool("tokenize", "whitespace", text=text),
                       ucd.whitespace_tokens(text), "white space")


# ---- word segmenter against jieba -------------------------------------------

@pytest.fixture(scope="module")
def corpus():
    missing = [str(p) for p in CORPUS if not p.exists()]
    if missing:
        pytest.fail(f"corpus missing ({', '.join(missing)}); install Debian's fortunes-zh")
    return "".join(p.read_text(encoding="utf-8") for p in CORPUS)


@pytest.fixture(scope="module")
def jieba(tmp_path_factory):
    import jieba as module
    module.setLogLevel(logging.ERROR)
    assert module.__version__ == "0.42.1", "the built-in dictionary is jieba 0.42.1's"
    return module, tmp_path_factory.mktemp("jieba-cache")


def jieba_segments(jieba, text, dictionary=None):
    module, cache = jieba
    tokenizer = module.Tokenizer(dictionary) if dictionary else module.Tokenizer()
    tokenizer.tmp_dir = str(cache)  # keeps its prefix-dictionary cache out of /tmp
    return list(tokenizer.cut(text, HMM=False))


def test_segmentation_matches_jieba_on_a_chinese_corpus(corpus, jieba, ucd):
    want = jieba_segments(jieba, corpus)
    assert_same_tokens(run_tool("cut", text=corpus), want, "segments")
    # The "jieba" tokenizer: the same segments, blank ones dropped, lower-cased.
    tokens = [ucd.to_lower(s) for s in want if any(ord(c) not in ucd.white_space for c in s)]
    assert_same_tokens(run_tool("tokenize", "jieba", text=corpus), tokens, "tokens")
    assert_same_tokens(run_tool("tokenize", "jieba_accurate", text=corpus), tokens, "tokens")


def test_segmentation_matches_jieba_with_a_replacement_dictionary(corpus, jieba, tmp_path):
    # Every third word of the built-in dictionary, some with frequency 0 and
    # one listed twice: both segmenters must agree on words, prefixes and total.
    import jieba as module
    lines = (pathlib.Path(module.__file__).parent / "dict.txt").read_text(
        encoding="utf-8").splitlines()
    kept = []
    for i, line in enumerate(lines[::3]):
        word, freq, tag = line.split(" ")
        kept.append(f"{word} {0 if i % 7 == 0 else freq} {tag}")
    kept.append(kept[10].rsplit(" ", 2)[0] + " 99999 n")
    (tmp_path / "dict.txt").write_text("\n".join(kept) + "\n", encoding="utf-8")
    text = corpus[:300000]
    want = jieba_segments(jieba, text, dictionary=str(tmp_path / "dict.txt"))
    assert want != jieba_segments(jieba, text)
    assert_same_tokens(run_tool("cut", "--dict", str(tmp_path), text=text), want, "segments")


# ---- module functions ---------------------------------------------------------

def run_python(code):
    result = subprocess.run([sys.executable, "-c", textwrap.dedent(code)], capture_output=True,
                            text=True, cwd=ROOT)
    assert result.returncode == 0, result.stderr


def test_dictionary_directory_in_a_fresh_process(tmp_path):
    good = tmp_path / "good"
    good.mkdir()
    (good / "dict.txt").write_text("\u7532\u4e59 5 n\n\u4e19\n", encoding="utf-8")
    bad = tmp_path / "bad"
    bad.mkdir()
    (bad / "dict.txt").write_text("a 1\nb -5 n\n", encoding="utf-8")
    run_python(f"""
        import tarn_native as tn
        assert tn.get_default_jieba_dict_dir() is None
        try:
            tn.set_default_jieba_dict_dir({str(bad)!r})
        except ValueError:
            pass
        else:
            raise AssertionError("a bad dictionary was accepted")
        assert tn.get_default_jieba_dict_dir() is None
        assert tn.set_default_jieba_dict_dir(path={str(good)!r}) is None
        assert tn.get_default_jieba_dict_dir() == {str(good)!r}
        try:
            tn.set_default_jieba_dict_dir({str(tmp_path / "none")!r})
        except ValueError:
            pass
        assert tn.get_default_jieba_dict_dir() == {str(good)!r}
        """)


LOAD_ERRORS = [
    ("missing", None,
     "cannot open jieba dict at {dir}/dict.txt: No such file or directory (os error 2)"),
    ("negative", "a 1\nb -5 n\n",
     "line 2 `b -5 n` frequency -5 is not a valid integer: invalid digit found in string"),
    ("too large", "a 18446744073709551616\n",
     "line 1 `a 18446744073709551616` frequency 18446744073709551616 is not a valid integer: "
     "number too large to fit in target type"),
    ("sign only", "a +\n",
     "line 1 `a +` frequency + is not a valid integer: invalid digit found in string"),
    ("not utf-8", b"a 1\n\xff 2\n",
     "failed to load jieba dict: stream did not contain valid UTF-8"),
]


@pytest.mark.parametrize("name,content,message", LOAD_ERRORS, ids=[e[0] for e in LOAD_ERRORS])
def test_load_errors_are_value_errors(tmp_path, name, content, message):
    # Failed loads change nothing, so they may run in this process.
    before = tn.get_default_jieba_dict_dir()
    if content is not None:
        data = content if isinstance(content, bytes) else content.encode("utf-8")
        (tmp_path / "dict.txt").write_bytes(data)
    with pytest.raises(ValueError) as info:
        tn.set_default_jieba_dict_dir(str(tmp_path))
    assert str(info.value) == message.format(dir=tmp_path)
    assert tn.get_default_jieba_dict_dir() == before


def test_path_with_nul_is_refused(tmp_path):
    (tmp_path / "dict.txt").write_text("a 1\n", encoding="utf-8")
    before = tn.get_default_jieba_dict_dir()
    with pytest.raises(ValueError, match="unexpected NUL byte$"):
        tn.set_default_jieba_dict_dir(str(tmp_path) + "\0/elsewhere")
    assert tn.get_default_jieba_dict_dir() == before


def test_function_signatures_and_argument_errors():
    import inspect
    assert str(inspect.signature(tn.set_default_jieba_dict_dir)) == "(path)"
    assert str(inspect.signature(tn.get_default_jieba_dict_dir)) == "()"
    with pytest.raises(TypeError, match="^argument 'path': 'int' object cannot be converted"):
        tn.set_default_jieba_dict_dir(1)
    with pytest.raises(TypeError, match="missing required argument 'path'"):
        tn.set_default_jieba_dict_dir()
    with pytest.raises(TypeError, match="takes no arguments"):
        tn.get_default_jieba_dict_dir(1)
