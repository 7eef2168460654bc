"""The reference of the synthesis benchmark: a bare inference loop of a Piper voice as the engine
ships it (its own session, single-threaded like the build's workers, no fixed noise, no lead-in, no
post-processing, nothing written), over texts[index::jobs] of a JSON list of texts.

  python bare_voice.py <model> <config> <texts.json> <jobs>
      Runs <jobs> processes of itself and waits for them; each prints nothing.
"""

import json
import subprocess
import sys


def loop(model, config, texts):
    import onnxruntime
    from piper import PiperVoice
    from piper.config import PiperConfig, SynthesisConfig

    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    session = onnxruntime.InferenceSession(model, sess_options=options, providers=["CPUExecutionProvider"])
    with open(config, encoding="utf-8") as f:
        voice = PiperVoice(config=PiperConfig.from_dict(json.load(f)), session=session)
    syn = SynthesisConfig(normalize_audio=True)
    for text in texts:
        for _ in voice.synthesize(text, syn):
            pass


def main(argv):
    model, config, texts_file, jobs = argv[:4]
    if len(argv) == 5:
        with open(texts_file, encoding="utf-8") as f:
            loop(model, config, json.load(f)[int(argv[4])::int(jobs)])
        return
    children = [subprocess.Popen([sys.executable, __file__, *argv[:4], str(i)]) for i in range(int(jobs))]
    if any(child.wait() for child in children):
        raise SystemExit("a bare inference process failed")


if __name__ == "__main__":
    main(sys.argv[1:])
