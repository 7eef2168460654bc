"""Open-vocabulary recognition for the intelligibility bench, with models from the Hugging Face hub.

  python recognise.py whisper <model> <folder> <count> [<threads>]
      Whisper (for example openai/whisper-small), greedy decoding, English, in batches.
  python recognise.py ctc <model> <folder> <count> [<threads>]
      A CTC model (for example facebook/wav2vec2-base-960h), greedy: the best token of every frame,
      repeats merged, blanks dropped; one clip at a time, so that no padding reaches the model.

Reads <folder>/<i>.raw (16 kHz mono signed 16-bit PCM) for i in 0..count-1 and prints one JSON
array of the transcripts, in that order. Run only by bench/data/intelligibility.mjs, in the bench's
own virtual environment (bench/data/setup).
"""

import json
import sys
from pathlib import Path

import numpy as np
import torch

BATCH = 16
# A single word is a few tokens; a batch decodes until its longest transcript ends, so one clip
# heard as a run-on sentence would hold up the whole batch. Longer transcripts cannot match anyway.
MAX_TOKENS = 16


def whisper(model_name, audio):
    from transformers import WhisperForConditionalGeneration, WhisperProcessor

    processor = WhisperProcessor.from_pretrained(model_name)
    model = WhisperForConditionalGeneration.from_pretrained(model_name).eval()
    texts = []
    for start in range(0, len(audio), BATCH):
        features = processor(audio[start:start + BATCH], sampling_rate=16000, return_tensors="pt").input_features
        with torch.no_grad():
            ids = model.generate(features, language="en", task="transcribe", max_new_tokens=MAX_TOKENS, num_beams=1,
                                 do_sample=False)
        texts.extend(t.strip() for t in processor.batch_decode(ids, skip_special_tokens=True))
    return texts


def ctc(model_name, audio):
    from transformers import Wav2Vec2ForCTC, Wav2Vec2Processor

    processor = Wav2Vec2Processor.from_pretrained(model_name)
    model = Wav2Vec2ForCTC.from_pretrained(model_name).eval()
    texts = []
    for clip in audio:
        values = processor(clip, sampling_rate=16000, return_tensors="pt").input_values
        with torch.no_grad():
            ids = model(values).logits.argmax(dim=-1)
        texts.append(processor.batch_decode(ids)[0].strip())
    return texts


def main(kind, model_name, folder, count, threads=None):
    if threads:
        torch.set_num_threads(threads)
    audio = [np.fromfile(Path(folder) / f"{i}.raw", dtype="<i2").astype(np.float32) / 32768 for i in range(count)]
    print(json.dumps({"whisper": whisper, "ctc": ctc}[kind](model_name, audio)))


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2], sys.argv[3], int(sys.argv[4]), int(sys.argv[5]) if len(sys.argv) > 5 else None)
