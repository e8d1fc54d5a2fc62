#!/usr/bin/env python3
"""The text normalisation of word error counts, the twin of
tests/support/text_normalizer.{h,cpp}: the same rules in the same order (see
the header for the full list), so that the reference implementation's
figures and the C++ engines' figures count words the same way.

  1. NFC, full lower case.   2. [..] <..> (..) spans dropped.
  3. Apostrophes removed ("don't" == "dont").
  4. ASCII numbers as English words ("10" -> "ten", "1,500", "7.5", "3rd", "50%").
  5. Anything but letters, marks and digits separates words (hyphens too).
  6. mr/mrs/dr -> mister/missus/doctor; British -> American spellings
     (tests/data/english_spellings.json, the hub's normalizer.json of
     openai/whisper-tiny, unchanged).

Run `normalize.py TEXT...` to print normalised texts, `normalize.py --check`
to run the cases shared with the C++ test.
"""

import json
import os
import sys
import unicodedata

HERE = os.path.dirname(os.path.abspath(__file__))
SPELLINGS = os.path.join(HERE, "..", "..", "tests", "data", "english_spellings.json")

ONES = ["zero", "one", "two", "three", "four", "five", "six", "seven", "eight", "nine", "ten",
        "eleven", "twelve", "thirteen", "fourteen", "fifteen", "sixteen", "seventeen",
        "eighteen", "nineteen"]
TENS = ["", "", "twenty", "thirty", "forty", "fifty", "sixty", "seventy", "eighty", "ninety"]
SCALES = ["", "thousand", "million", "billion", "trillion"]
MAX_NUMBER_DIGITS = 15
ABBREVIATIONS = {"mr": "mister", "mrs": "missus", "dr": "doctor"}
IRREGULAR_ORDINALS = {"one": "first", "two": "second", "three": "third", "five": "fifth",
                      "eight": "eighth", "nine": "ninth", "twelve": "twelfth"}
APOSTROPHES = {"'", "\u2018", "\u2019", "\u02bc"}
BRACKETS = {"[": "]", "<": ">", "(": ")"}
DIGITS = "0123456789"


def number_words(digits):
    """English words of a non-negative ASCII integer (≤ 15 digits), or None."""
    if not digits or len(digits) > MAX_NUMBER_DIGITS or any(c not in DIGITS for c in digits):
        return None
    n = int(digits)
    if n == 0:
        return "zero"
    groups = []
    while n:
        groups.append(n % 1000)
        n //= 1000
    parts = []
    for g in range(len(groups) - 1, -1, -1):
        v = groups[g]
        if v == 0:
            continue
        if v >= 100:
            parts += [ONES[v // 100], "hundred"]
            v %= 100
        if v >= 20:
            parts.append(TENS[v // 10])
            if v % 10:
                parts.append(ONES[v % 10])
        elif v > 0:
            parts.append(ONES[v])
        if g > 0:
            parts.append(SCALES[g])
    return " ".join(parts)


def ordinal(cardinal):
    head, _, last = cardinal.rpartition(" ")
    head = head + " " if head else ""
    if last in IRREGULAR_ORDINALS:
        return head + IRREGULAR_ORDINALS[last]
    if last.endswith("y"):
        return head + last[:-1] + "ieth"
    return head + last + "th"


def is_word_char(c):
    return unicodedata.category(c)[0] in "LMN"


def _strip(chars):
    out = []
    i = 0
    while i < len(chars):
        c = chars[i]
        if c in BRACKETS:
            end = chars.find(BRACKETS[c], i + 1)
            if end >= 0:
                out.append(" ")
                i = end + 1
                continue
        if c not in APOSTROPHES:
            out.append(c)
        i += 1
    return "".join(out)


def _read_number(s, i, out):
    def digits_at(j):
        k = j
        while k < len(s) and s[k] in DIGITS:
            k += 1
        return k - j

    n = digits_at(i)
    whole = s[i:i + n]
    i += n
    while i < len(s) and s[i] == "," and digits_at(i + 1) == 3:
        whole += s[i + 1:i + 4]
        i += 4
    fraction = ""
    if i + 1 < len(s) and s[i] == ".":
        n = digits_at(i + 1)
        if n:
            fraction = s[i + 1:i + 1 + n]
            i += 1 + n
    cardinal = number_words(whole) if len(whole) == 1 or whole[0] != "0" else None
    if cardinal is None:
        out += [ONES[int(d)] for d in whole]
    elif not fraction and i + 2 <= len(s) and (i + 2 == len(s) or not is_word_char(s[i + 2])) \
            and s[i:i + 2] in ("st", "nd", "rd", "th"):
        out += ordinal(cardinal).split()
        return i + 2
    else:
        out += cardinal.split()
    if fraction:
        out.append("point")
        out += [ONES[int(d)] for d in fraction]
    if i < len(s) and s[i] == "%":
        out.append("percent")
        i += 1
    return i


class Normalizer:
    def __init__(self, spellings=None):
        if spellings is None:
            with open(SPELLINGS, encoding="utf-8") as f:
                spellings = json.load(f)
        self.spellings = spellings

    def words(self, text):
        s = _strip(unicodedata.normalize("NFC", text).lower())
        raw, word = [], []
        i = 0
        while i < len(s):
            c = s[i]
            if c in DIGITS:
                if word:
                    raw.append("".join(word))
                    word = []
                i = _read_number(s, i, raw)
            elif is_word_char(c):
                word.append(c)
                i += 1
            else:
                if word:
                    raw.append("".join(word))
                    word = []
                i += 1
        if word:
            raw.append("".join(word))
        out = []
        for w in raw:
            w = ABBREVIATIONS.get(w, w)
            out.append(self.spellings.get(w, w))
        return out

    def text(self, text):
        return " ".join(self.words(text))


def word_errors(reference, hypothesis):
    """Word-level edit distance between two word lists."""
    row = list(range(len(hypothesis) + 1))
    for i in range(1, len(reference) + 1):
        diagonal, row[0] = row[0], i
        for j in range(1, len(hypothesis) + 1):
            above = row[j]
            row[j] = min(row[j] + 1, row[j - 1] + 1,
                         diagonal + (reference[i - 1] != hypothesis[j - 1]))
            diagonal = above
    return row[len(hypothesis)]


# Cases shared with tests/speech/speech_normalizer_test.cpp.
CHECKS = [
    ("Hello, World!", "hello world"), ("Don't", "dont"), ("it\u2019s O\u2019Brien\u2019s", "its obriens"),
    ("cold-hearted", "cold hearted"), ("yes\u2014no\u2013maybe", "yes no maybe"), ("U.S.A.", "u s a"),
    ("a\ufffdb", "a b"), ("\u00c9COLE", "\u00e9cole"), ("e\u0301cole", "\u00e9cole"),
    ("Stra\u00dfe", "stra\u00dfe"), ("\u041f\u0440\u0438\u0432\u0435\u0442, \u041c\u0438\u0440!",
                                    "\u043f\u0440\u0438\u0432\u0435\u0442 \u043c\u0438\u0440"),
    ("[BLANK_AUDIO]", ""), ("<s> he was </s>", "he was"), ("a [b", "a b"),
    ("And Mr. John Dashwood", "and mister john dashwood"),
    ("Mrs. Smith and Dr. Who", "missus smith and doctor who"),
    ("The colour of the Organised centre", "the color of the organized center"),
    ("colours recolour", "colors recolour"), ("go forward 10 meters", "go forward ten meters"),
    ("1,500 people", "one thousand five hundred people"), ("2,000,000", "two million"),
    ("1,2", "one two"), ("at 9.", "at nine"), ("7.05", "seven point zero five"),
    ("3rd 21st 12th 2nd", "third twenty first twelfth second"),
    ("40th 90th 100th", "fortieth ninetieth one hundredth"), ("5ths", "five ths"),
    ("7.5% more", "seven point five percent more"), ("007", "zero zero seven"),
    ("mp3 10am", "mp three ten am"),
    ("1234567890123456", "one two three four five six seven eight nine zero one two three four five six"),
]


def main(argv):
    n = Normalizer()
    if argv[1:] == ["--check"]:
        bad = [(i, n.text(i), e) for i, e in CHECKS if n.text(i) != e]
        for i, got, want in bad:
            print("FAIL %r: %r, want %r" % (i, got, want))
        print("%d of %d cases agree" % (len(CHECKS) - len(bad), len(CHECKS)))
        return 1 if bad else 0
    for text in argv[1:]:
        print(n.text(text))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
