// Compares our grapheme cluster boundaries (zox-text-probe segment) with
// ICU's, as Node's Intl.Segmenter reports them, on a generated corpus that
// puts every code point into a few contexts and the interesting ones
// (marks, controls, emoji, Hangul, Indic letters) into many; then random
// sequences over representatives of every break class. Also checks the
// General_Category of every code point against Node's \p{gc=...}.
//
// Our rule differs from UAX #29 on purpose in three places; samples that
// touch them are checked one-sidedly (every ICU boundary must be ours too):
//  - an emoji modifier joins only a modifier base (or a prepend), so after
//    anything else it starts a cluster;
//  - a ZWJ does not join a pictograph that is no emoji;
//  - a U+FFFD, which stands for undecodable bytes, is a cluster on its own
//    (ICU's boundaries get one on both sides of it before comparing).
//
// usage: node unicode_segmentation.mjs <zox-text-probe>

import {spawnSync} from 'node:child_process';

const probe = process.argv[2];
const segmenter = new Intl.Segmenter('en', {granularity: 'grapheme'});
let failures = 0;

function fail(message) {
  failures++;
  if (failures <= 40) console.log(`FAIL ${message}`);
}

function runProbe(args, input) {
  const result = spawnSync(probe, args, {input, maxBuffer: 1 << 30});
  if (result.status !== 0) {
    console.log(`zox-text-probe ${args.join(' ')} failed: ${result.stderr}`);
    process.exit(1);
  }
  return result.stdout.toString('utf8').split('\n').slice(0, -1);
}

// UTF-8 length of a JS string without lone surrogates.
function utf8Length(s) {
  let n = 0;
  for (let i = 0; i < s.length; i++) {
    const unit = s.charCodeAt(i);
    if (unit < 0x80) n += 1;
    else if (unit < 0x800) n += 2;
    else if (unit >= 0xD800 && unit <= 0xDBFF) { n += 4; i++; }
    else n += 3;
  }
  return n;
}

const hex = s => [...s].map(c => c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0'))
  .join(' ');

// ---- General_Category of every code point.
{
  const ranges = runProbe(['categories'], '');
  const patterns = new Map();
  let covered = 0;
  for (const line of ranges) {
    const [first, last, category] = line.split(' ');
    if (!patterns.has(category)) patterns.set(category, new RegExp(`^\\p{gc=${category}}$`, 'u'));
    const pattern = patterns.get(category);
    for (let cp = parseInt(first, 16); cp <= parseInt(last, 16); cp++, covered++) {
      if (!pattern.test(String.fromCodePoint(cp))) fail(`General_Category of U+${cp.toString(16)} is not ${category}`);
    }
  }
  if (covered !== 0x110000) fail(`categories cover ${covered} code points`);
  console.log(`general categories: ${covered} code points checked`);
}

// ---- Corpus.
const is = pattern => cp => pattern.test(String.fromCodePoint(cp));
const isAssigned = is(/\p{Assigned}/u);
const isPrivateUse = is(/\p{Co}/u);
const isSurrogate = is(/\p{Cs}/u);
const isModifier = is(/\p{Emoji_Modifier}/u);
const isModifierBase = is(/\p{Emoji_Modifier_Base}/u);
const isPictograph = is(/\p{Extended_Pictographic}/u);
const isEmoji = is(/\p{Emoji}/u);
const isPlainPictograph = cp => isPictograph(cp) && isAssigned(cp) && !isEmoji(cp);
const isSpecial = is(/[\p{M}\p{C}\p{Zl}\p{Zp}\p{Extended_Pictographic}\p{Emoji}\p{Regional_Indicator}]/u);
// Scripts whose consonants form conjuncts through a linker.
const conjunctScripts = ['Devanagari', 'Bengali', 'Gujarati', 'Oriya', 'Telugu', 'Malayalam',
  'Myanmar', 'Khmer', 'Tai_Tham', 'Balinese', 'Sundanese', 'Javanese', 'Meetei_Mayek',
  'Kharoshthi', 'Chakma', 'Tulu_Tigalari', 'Dives_Akuru', 'Zanabazar_Square', 'Soyombo', 'Kawi'];
const isConjunctLetter = is(new RegExp(
  `[${conjunctScripts.map(s => `\\p{Script=${s}}`).join('')}]`, 'u'));
const isSyllable = cp => cp >= 0xAC00 && cp <= 0xD7A3;
const isIdeographOrYi = is(/[\p{Ideographic}\p{Script=Yi}]/u);
const isBulk = cp => isSyllable(cp) || isIdeographOrYi(cp);
const isHangul = cp => (cp >= 0x1100 && cp <= 0x11FF) || (cp >= 0xA960 && cp <= 0xA97F) ||
  (cp >= 0xD7B0 && cp <= 0xD7FF) || isSyllable(cp);

const ch = cp => String.fromCodePoint(cp);
const fewTemplates = [
  c => `a${c}a\u0301`,
  c => `\u{1F469}\u200D${c}\u0915\u094D${c}`,
];
const allTemplates = [
  ...fewTemplates,
  c => `${c}${c}`,
  c => `${c}\u0301\u200D`,
  c => `${c}\u{1F3FB}`,
  c => `\u{1F469}\u{1F3FD}\u200D${c}\u200D\u{1F466}`,
  c => `\u2764\uFE0F\u200D${c}`,
  c => `\u0915\u093C\u094D\u200D${c}\u094D\u0937`,
  c => `${c}\u094D\u0937`,
  c => `${c}\u200C\u0937`,
  c => `${c}${c}${c}`,
  c => `\u{1F1E6}${c}\u{1F1E7}`,
  c => `\u1100${c}\u11A8`,
  c => `\uAC00${c}`,
  c => `${c}\u1161`,
  c => `\u0600${c}`,
  c => `${c}\u0903`,
  c => `\r${c}`,
  c => `${c}\r`,
  c => `\uFFFD${c}`,
  c => `${c}\uFFFD`,
];

const samples = [];
const interesting = [];
for (let cp = 0; cp <= 0x10FFFF; cp++) {
  if (cp === 0x0A || isSurrogate(cp)) continue;  // lines end at LF; JS cannot hold a lone surrogate as UTF-8
  // Unassigned and private-use code points, and the large uniform sets of
  // ideographs and syllables, are sampled.
  const rare = !isAssigned(cp) || isPrivateUse(cp);
  if (rare && cp % 97 !== 0 && !isPictograph(cp)) continue;
  if (isBulk(cp) && cp % 16 !== 0) continue;
  const c = ch(cp);
  const special = isSpecial(cp) || isHangul(cp) || (isConjunctLetter(cp) && !rare);
  if (special) interesting.push(cp);
  for (const template of special ? allTemplates : fewTemplates) samples.push(template(c));
}

// Random sequences over representatives of every class, with a fixed seed so
// that a failure can be reproduced.
let seed = 0x2545F491;
function random(n) {
  seed = (seed + 0x6D2B79F5) | 0;
  let t = Math.imul(seed ^ (seed >>> 15), 1 | seed);
  t = (t + Math.imul(t ^ (t >>> 7), 61 | t)) ^ t;
  return ((t ^ (t >>> 14)) >>> 0) % n;
}
const representatives = [0x0D, 0x01, 0x61, 0x200D, 0x200C, 0xFE0F, 0x0301, 0x1F3FB, 0x1F3FD,
  0x1F44D, 0x1F469, 0x2764, 0x2605, 0x1F1E6, 0x1F1E7, 0x1100, 0x1161, 0x11A8, 0xAC00, 0xAC01,
  0x0600, 0x0903, 0x0915, 0x094D, 0x0937, 0x093C, 0x0930, 0x0E01, 0x0E33, 0xFFFD, 0x1F000,
  0x1FFFD, 0x09CD, 0x0995, 0x17D2, 0x1780, 0xE0061, 0x1F3F4, 0x0D4E];
for (let i = 0; i < 400; i++) representatives.push(interesting[random(interesting.length)]);
for (let i = 0; i < 100000; i++) {
  const length = 2 + random(7);
  let s = '';
  for (let j = 0; j < length; j++) s += ch(representatives[random(representatives.length)]);
  samples.push(s);
}

// ---- Our boundaries.
const ours = runProbe(['segment', '--method', '1'], samples.join('\n') + '\n');
if (ours.length !== samples.length) {
  console.log(`probe answered ${ours.length} lines for ${samples.length} samples`);
  process.exit(1);
}

// ---- ICU's boundaries, segmenting chunks of samples joined by a control
// character (which always stands alone) to keep Intl.Segmenter fast.
const SEPARATOR = '\u0001';
function icuBoundaries(chunk, out) {
  const text = chunk.join(SEPARATOR);
  let sample = 0;
  let offset = 0;
  let current = [0];
  for (const {segment} of segmenter.segment(text)) {
    if (segment === SEPARATOR && offset === utf8Length(chunk[sample])) {
      out.push(current);
      sample++;
      offset = 0;
      current = [0];
      continue;
    }
    offset += utf8Length(segment);
    current.push(offset);
  }
  out.push(current);
}
const theirs = [];
for (let i = 0; i < samples.length; i += 2000) icuBoundaries(samples.slice(i, i + 2000), theirs);

// ---- Compare.
let exact = 0;
let oneSided = 0;
for (let i = 0; i < samples.length; i++) {
  const s = samples[i];
  const cps = [...s].map(c => c.codePointAt(0));
  const mine = new Set(ours[i].split(' ').map(Number));
  if (s === '') mine.delete(0);
  const icu = new Set(theirs[i]);
  if (s === '') icu.delete(0);
  // A U+FFFD always stands alone here.
  let at = 0;
  for (const cp of cps) {
    const length = utf8Length(ch(cp));
    if (cp === 0xFFFD) { icu.add(at); icu.add(at + length); }
    at += length;
  }
  const deviates = cps.some((cp, j) => j > 0 &&
    ((isModifier(cp) && !isModifierBase(cps[j - 1])) ||
     (cps[j - 1] === 0x200D && isPlainPictograph(cp))));
  const missing = [...icu].filter(b => !mine.has(b));
  const extra = [...mine].filter(b => !icu.has(b));
  if (deviates) {
    oneSided++;
    if (missing.length) fail(`[${hex(s)}] ours ${[...mine]} lacks ICU boundaries ${missing}`);
  } else {
    exact++;
    if (missing.length || extra.length) fail(`[${hex(s)}] ours ${[...mine]} ICU ${[...icu]}`);
  }
}
console.log(`segmentation: ${samples.length} samples (${interesting.length} interesting code points), ` +
  `${exact} compared exactly, ${oneSided} one-sidedly, ${failures} failures`);
process.exit(failures === 0 ? 0 : 1);
