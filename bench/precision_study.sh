#!/bin/sh
# The precision study of docs/performance.md: for each model, the engine built
# before the 16-bit store (float arithmetic, OLD), this one with float
# arithmetic on its 16-bit weights and with its default (bfloat16 where the
# processor multiplies it), against the double-precision reference; then the
# planted-phrase model's greedy tokens in all three.
#
#   bench/precision_study.sh OLD_BUILD NEW_BUILD DIR MODEL...
set -eu
old="$1/bench/precision_study"
new="$2/bench/precision_study"
dir="$3"
shift 3
mkdir -p "$dir"
for model in "$@"; do
    [ -f "$dir/$model/model.safetensors" ] || "$new" write "$dir" "$model"
    "$old" engine "$dir" "$model" "$dir/$model-a-before.bin"
    PLUMO_SPEECH_F32=1 "$new" engine "$dir" "$model" "$dir/$model-b-f32.bin"
    "$new" engine "$dir" "$model" "$dir/$model-c-default.bin"
    "$new" reference "$dir" "$model" "$dir/$model-c-default.bin" "$dir/$model-reference.bin" 2>/dev/null
    echo "## $model"
    "$new" compare "$dir/$model-reference.bin" "$dir/$model-a-before.bin" "$dir/$model-b-f32.bin" \
        "$dir/$model-c-default.bin"
    a=$("$old" tokens "$dir" "$model" 2>/dev/null)
    b=$(PLUMO_SPEECH_F32=1 "$new" tokens "$dir" "$model" 2>/dev/null)
    c=$("$new" tokens "$dir" "$model" 2>/dev/null)
    if [ "$a" = "$b" ] && [ "$a" = "$c" ]; then
        echo "planted tokens: the same in all three ($(echo "$a" | wc -w) tokens)"
    else
        echo "planted tokens DIFFER: before [$a] f32 [$b] default [$c]"
    fi
    rm -f "$dir/$model"-*.bin
done
