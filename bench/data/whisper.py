"""Open-vocabulary recognition for the intelligibility bench: Whisper from the Hugging Face hub.

  python whisper.py <model> <folder> <count> [<threads>]

Reads <folder>/<i>.raw (16 kHz mono signed 16-bit PCM) for i in 0..count-1 and prints one JSON
array of the transcripts, in that order. Run only by bench/data/intelligibility.mjs, in the bench's
own virtual environment (bench/data/setup).
"""

import json
import sys
from pathlib import Path

import numpy as np
import torch
from transformers import WhisperForConditionalGeneration, WhisperProcessor

BATCH = 16
# A single word is a few tokens; a batch decodes until its longest transcript ends, so one clip
# heard as a run-on sentence would hold up the whole batch. Longer transcripts cannot match anyway.
MAX_TOKENS = 16


def main(model_name, folder, count, threads=None):
    if threads:
        torch.set_num_threads(threads)
    processor = WhisperProcessor.from_pretrained(model_name)
    model = WhisperForConditionalGeneration.from_pretrained(model_name).eval()
    audio = [np.fromfile(Path(folder) / f"{i}.raw", dtype="<i2").astype(np.float32) / 32768 for i in range(count)]
    texts = []
    for start in range(0, count, BATCH):
        features = processor(audio[start:start + BATCH], sampling_rate=16000, return_tensors="pt").input_features
        with torch.no_grad():
            ids = model.generate(features, language="en", task="transcribe", max_new_tokens=MAX_TOKENS)
        texts.extend(t.strip() for t in processor.batch_decode(ids, skip_special_tokens=True))
    print(json.dumps(texts))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], int(sys.argv[3]), int(sys.argv[4]) if len(sys.argv) > 4 else None)
