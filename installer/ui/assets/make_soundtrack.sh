#!/bin/bash
# Makes the installer's soundtrack: a short synthesised loop (sox), encoded
# as 48 kHz stereo MP3 (lame) so the player never resamples, with a small
# ID3v2.4 tag in front. The result is committed beside this script; run it
# again only to change the music. The tests also use it for a short clip.
#
#   make_soundtrack.sh [output.mp3] [seconds-per-note] [passes]
set -euo pipefail

out=${1:-$(dirname "$0")/soundtrack.mp3}
beat=${2:-0.3}
passes=${3:-2}
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

# A four-chord progression; each chord is an arpeggio of plucked notes over
# a soft sine pad; the second pass plays the arpeggio an octave higher.
chords=("C3 E3 G3 C4" "A2 C3 E3 A3" "F2 A2 C3 F3" "G2 B2 D3 G3")
bar_length=$(echo "$beat * 8" | bc)
bars=()
n=0
for ((pass = 0; pass < passes; pass++)); do
  for chord in "${chords[@]}"; do
    read -r -a notes <<<"$chord"
    parts=()
    for step in 0 1 2 3 2 1 2 3; do
      part="$work/note${n}_${#parts[@]}.wav"
      sox -q -n -r 48000 -c 2 "$part" synth "$beat" pluck "${notes[$step]}" \
        pitch "$(( (pass % 2) * 1200 ))" fade 0 "$beat" 0.08
      parts+=("$part")
    done
    sox -q "${parts[@]}" "$work/arp$n.wav"
    sox -q -n -r 48000 -c 2 "$work/pad$n.wav" synth "$bar_length" \
      sine "${notes[0]}" sine "${notes[2]}" vol 0.12 fade 0.2 0 0.4
    sox -q -m "$work/arp$n.wav" "$work/pad$n.wav" "$work/bar$n.wav"
    bars+=("$work/bar$n.wav")
    n=$((n + 1))
  done
done
sox -q "${bars[@]}" "$work/music.wav" reverb 40 gain -n -3

lame --quiet --noreplaygain -b 96 --resample 48 -m j --id3v2-only \
  --tt "zox" "$work/music.wav" "$work/raw.mp3"

# lame writes an ID3v2.3 tag; replace it by a small ID3v2.4 one (title and
# artist as UTF-8 text frames).
python3 - "$work/raw.mp3" "$out" <<'PY'
import sys
data = open(sys.argv[1], 'rb').read()
if data[:3] == b'ID3':
    size = 0
    for b in data[6:10]:
        size = (size << 7) | (b & 0x7f)
    data = data[10 + size:]

def syncsafe(n):
    return bytes([(n >> 21) & 0x7f, (n >> 14) & 0x7f, (n >> 7) & 0x7f, n & 0x7f])

def text_frame(frame_id, text):
    body = b'\x03' + text.encode('utf-8')
    return frame_id.encode() + syncsafe(len(body)) + b'\x00\x00' + body

frames = text_frame('TIT2', 'zox installer soundtrack') + text_frame('TPE1', 'zox')
header = b'ID3\x04\x00\x00' + syncsafe(len(frames))
open(sys.argv[2], 'wb').write(header + frames + data)
PY
echo "$out: $(stat -c %s "$out") bytes"
