"""The Piper side of the pronunciation pack build.

  python piper_voice.py fetch <hub repo> <folder in repo> <voice> [<local folder>]
      Prints one JSON line: the paths of the voice's model and config, their SHA-256, and the
      versions of the packages that make the audio. With a local folder the two files are taken
      from there; otherwise they are downloaded from the Hugging Face hub by name into the hub
      client's own cache.

  python piper_voice.py serve <model> <config> <settings JSON>
      Loads the voice once and then answers one request per stdin line, {"text", "out"}, with one
      stdout line: {"ok": true, "samples": n} after writing a 16-bit mono WAVE file to "out", or
      {"ok": false, "error": "..."}.

Noise. The voice draws two noise tensors per synthesis (phoneme durations and the spectrum) from
onnxruntime's RandomNormalLike, whose generator is seeded once per session and runs on from call
to call: the same text would sound different depending on what the worker said before. The model
is therefore rewritten in memory so that both nodes take their noise as a slice of an input, which
the worker draws for each text from a generator seeded by the build's seed and the text itself:
every text gets its own noise, the same on every run and in every worker, and the noise scales
keep the voice's own character.
"""

import hashlib
import importlib.metadata
import json
import sys
import wave
from pathlib import Path

SPECTRUM_CHANNELS = 192


def sha256(path):
    h = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            h.update(block)
    return h.hexdigest()


def fetch(repo, folder, voice, local=None):
    names = [f"{voice}.onnx", f"{voice}.onnx.json"]
    if local:
        paths = [Path(local) / n for n in names]
        for p in paths:
            if not p.is_file():
                raise SystemExit(f"{p} is missing")
    else:
        from huggingface_hub import hf_hub_download

        try:
            paths = [Path(hf_hub_download(repo, f"{folder}/{n}")) for n in names]
        except Exception as e:  # the client's errors are many kinds; the message says which
            reason = str(e).strip().splitlines()[0] if str(e).strip() else type(e).__name__
            raise SystemExit(f"{repo}/{folder}: {reason}")
    versions = {p: importlib.metadata.version(p) for p in ("piper-tts", "onnxruntime", "onnx", "numpy")}
    print(json.dumps({
        "model": str(paths[0]), "config": str(paths[1]),
        "modelSha256": sha256(paths[0]), "configSha256": sha256(paths[1]),
        "versions": versions,
    }))


def fixed_noise_model(model_path):
    """The model with each RandomNormalLike replaced by a slice of a new input of the same rank.
    Returns the serialized model and {input name: (channels, is the durations' noise)}."""
    import onnx
    from onnx import TensorProto, helper, numpy_helper
    import numpy as np

    model = onnx.load(str(model_path))
    graph = model.graph
    randoms = [n for n in graph.node if n.op_type == "RandomNormalLike"]
    if len(randoms) != 2:
        raise SystemExit(f"expected the voice's two noise nodes, found {len(randoms)}")
    inputs = {}
    for i, node in enumerate(randoms):
        # Rank-3 noise: [batch, 2, phonemes] for durations, [batch, 192, frames] for the spectrum.
        durations = node.name.startswith("/dp/")
        name = f"noise_{'durations' if durations else 'spectrum'}"
        inputs[name] = 2 if durations else SPECTRUM_CHANNELS
        graph.input.append(helper.make_tensor_value_info(name, TensorProto.FLOAT, [1, inputs[name], "noise_length"]))
        starts = numpy_helper.from_array(np.zeros(3, dtype=np.int64), f"{name}_starts")
        graph.initializer.append(starts)
        at = list(graph.node).index(node)
        graph.node.remove(node)
        graph.node.insert(at, helper.make_node("Shape", [node.input[0]], [f"{name}_shape"]))
        graph.node.insert(at + 1, helper.make_node("Slice", [name, starts.name, f"{name}_shape"], list(node.output)))
    return model.SerializeToString(), inputs


def noise_for(text, seed, inputs, length):
    """The noise of one text: standard normal, drawn from a generator seeded by seed and text."""
    import numpy as np

    digest = hashlib.sha256(text.encode("utf-8")).digest()
    rng = np.random.Generator(np.random.PCG64([seed, *np.frombuffer(digest, dtype=np.uint32)]))
    return {name: rng.standard_normal((1, channels, length)).astype(np.float32)
            for name, channels in sorted(inputs.items())}


class NoisySession:
    """The session as Piper calls it, with the current text's noise added to every run's inputs."""

    def __init__(self, session):
        self.session = session
        self.noise = {}

    def run(self, outputs, feeds, *rest):
        return self.session.run(outputs, {**feeds, **self.noise}, *rest)

    def __getattr__(self, name):
        return getattr(self.session, name)


def serve(model_path, config_path, settings):
    import numpy as np
    import onnxruntime
    from piper import PiperVoice
    from piper.config import PiperConfig, SynthesisConfig

    # One thread per worker: the build runs a worker per core, and single-threaded kernels add up
    # in one fixed order.
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    model, noise_inputs = fixed_noise_model(model_path)
    session = NoisySession(onnxruntime.InferenceSession(model, sess_options=options, providers=["CPUExecutionProvider"]))
    with open(config_path, encoding="utf-8") as f:
        voice = PiperVoice(config=PiperConfig.from_dict(json.load(f)), session=session)
    # A word's first phone comes out clipped when it opens the utterance: the recognisers lose the
    # onset ("hedge" heard as "edge"). A word boundary before it gives the voice a lead-in.
    lead_in = list(settings["leadIn"])
    if lead_in:
        phonemize = voice.phonemize
        voice.phonemize = lambda text: [lead_in + sentence for sentence in phonemize(text)]
    syn = SynthesisConfig(length_scale=settings["lengthScale"], noise_scale=settings["noiseScale"],
                          noise_w_scale=settings["noiseW"], normalize_audio=True)
    print(json.dumps({"ready": True, "sampleRate": voice.config.sample_rate}), flush=True)

    for line in sys.stdin:
        if not line.strip():
            continue
        try:
            request = json.loads(line)
            session.noise = noise_for(request["text"], settings["noiseSeed"], noise_inputs, settings["noiseLength"])
            audio = [chunk.audio_int16_array for chunk in voice.synthesize(request["text"], syn)]
            # Sentences of one headword ("How about ⋯?") follow each other without a gap of their own.
            samples = np.concatenate(audio) if audio else np.zeros(0, dtype=np.int16)
            with wave.open(request["out"], "wb") as w:
                w.setnchannels(1)
                w.setsampwidth(2)
                w.setframerate(voice.config.sample_rate)
                w.writeframes(samples.astype("<i2").tobytes())
            answer = {"ok": True, "samples": int(samples.size)}
        except Exception as e:  # one bad text fails its clip, not the worker
            answer = {"ok": False, "error": f"{type(e).__name__}: {e}"}
        print(json.dumps(answer), flush=True)


def main(argv):
    if len(argv) >= 4 and argv[0] == "fetch":
        fetch(*argv[1:5])
    elif len(argv) == 4 and argv[0] == "serve":
        serve(argv[1], argv[2], json.loads(argv[3]))
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
