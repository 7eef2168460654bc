"""The Piper side of the pronunciation pack build.

  python piper_voice.py fetch <hub repo> <folder in repo> <voice> [<local folder>]
      Prints one JSON line: the paths of the voice's model and config, their SHA-256, the versions
      of the packages that make the audio, and the path of the model with its noise taken out
      (below; made once per model in $XDG_CACHE_HOME/lanjian/voices, so that a worker starts
      without the ONNX tools). With a local folder the two files are taken from there; otherwise
      they are downloaded from the Hugging Face hub by name into the hub client's own cache.

  python piper_voice.py phonemes <config>
      Reads a JSON list of texts on stdin and prints a JSON list of their phonemes, as the voice's
      own phonemiser gives them (eSpeak NG with the voice's eSpeak voice, a [[ ... ]] block as
      written; sentences joined by a space).

  python piper_voice.py serve <fixed-noise model> <config> <settings JSON> [<clip settings JSON>]
      Loads the voice once and then answers one request per stdin line with one stdout line.
      {"text", "clip"}: writes the text's clip (clip_encode.py, with the clip settings) to the file
      "clip"; {"text", "wav"}: writes the voice's own output, a 16-bit mono WAVE file, to "wav".
      The answer is {"ok": true, "bytes": n, "cpu": {stage: seconds}} (the processor time of the
      noise, the inference and the encoding, children included) or {"ok": false, "error": "..."}.
      Requests may be sent before the last is answered (the worker works on three at once, one per
      stage); they are answered in the order they came.

Noise. The voice draws two noise tensors per synthesis (phoneme durations and the spectrum) from
onnxruntime's RandomNormalLike, whose generator is seeded once per session and runs on from call
to call: the same text would sound different depending on what the worker said before. The model
is therefore rewritten in memory so that both nodes take their noise as a slice of an input, which
the worker draws for each text from a generator seeded by the build's seed and the text itself:
every text gets its own noise, the same on every run and in every worker, and the noise scales
keep the voice's own character.
"""

import hashlib
import json
import os
import queue
import resource
import sys
import threading
import time
from pathlib import Path

from clip_encode import ClipEncoder, wav_bytes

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
    import importlib.metadata  # here: a worker need not pay for its import

    versions = {p: importlib.metadata.version(p) for p in ("piper-tts", "onnxruntime", "onnx", "numpy")}
    model_sha = sha256(paths[0])
    print(json.dumps({
        "model": str(paths[0]), "config": str(paths[1]),
        "modelSha256": model_sha, "configSha256": sha256(paths[1]),
        "versions": versions, "fixedModel": str(fixed_noise_file(paths[0], model_sha, versions)),
    }))


# How many noise steps a text can have at most: a clip's longest sentence is far shorter.
MAX_NOISE_LENGTH = 1 << 16
# Raise when fixed_noise_model writes another graph.
FIXED_NOISE_VERSION = 1


def fixed_noise_file(model_path, model_sha, versions):
    """The fixed-noise model of a voice, made once and kept beside the clip cache."""
    base = Path(os.environ.get("XDG_CACHE_HOME") or Path.home() / ".cache") / "lanjian" / "voices"
    key = hashlib.sha256(json.dumps([model_sha, versions["onnx"], FIXED_NOISE_VERSION]).encode()).hexdigest()
    path = base / f"{key}.onnx"
    if not path.is_file():
        model, _ = fixed_noise_model(model_path)
        base.mkdir(parents=True, exist_ok=True)
        part = path.with_suffix(f".{os.getpid()}.part")
        part.write_bytes(model)
        part.replace(path)
    return path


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
    """The noise of one text: standard normal, from a generator seeded by seed and text.

    Each input has a stream of its own and is drawn step by step (all channels of the first
    phoneme or frame, then the next), so the first steps are the same however many are drawn: the
    model slices off what a text needs, and a draw that falls short is made again longer without
    changing a sample."""
    import numpy as np

    digest = hashlib.sha256(text.encode("utf-8")).digest()
    streams = np.random.SeedSequence([seed, *np.frombuffer(digest, dtype=np.uint32)]).spawn(len(inputs))
    return {name: np.ascontiguousarray(
                np.random.Generator(np.random.PCG64(stream)).standard_normal((length, channels), dtype=np.float32).T[None])
            for (name, channels), stream in zip(sorted(inputs.items()), streams)}


class NoisySession:
    """The session as Piper calls it, with the current text's noise added to every run's inputs."""

    def __init__(self, session):
        self.session = session
        self.noise = {}

    def run(self, outputs, feeds, *rest):
        return self.session.run(outputs, {**feeds, **self.noise}, *rest)

    def __getattr__(self, name):
        return getattr(self.session, name)


def children_seconds():
    """Processor time of this process's children that have ended (only the encoding starts any)."""
    children = resource.getrusage(resource.RUSAGE_CHILDREN)
    return children.ru_utime + children.ru_stime


def serve(model_path, config_path, settings, clip_settings=None):
    import numpy as np
    import onnxruntime
    from piper import PiperVoice
    from piper.config import PiperConfig, SynthesisConfig

    # One thread per worker: the build runs a worker per core, and single-threaded kernels add up
    # in one fixed order.
    options = onnxruntime.SessionOptions()
    options.intra_op_num_threads = 1
    options.inter_op_num_threads = 1
    session = NoisySession(onnxruntime.InferenceSession(model_path, sess_options=options, providers=["CPUExecutionProvider"]))
    # The noise inputs fixed_noise_model added: [1, channels, noise_length].
    noise_inputs = {i.name: i.shape[1] for i in session.get_inputs() if i.name.startswith("noise_")}
    if sorted(noise_inputs) != ["noise_durations", "noise_spectrum"]:
        raise SystemExit(f"{model_path} is not a fixed-noise model (piper_voice.py fetch makes it)")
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
    encoder = ClipEncoder(clip_settings) if clip_settings else None
    print(json.dumps({"ready": True, "sampleRate": voice.config.sample_rate}), flush=True)

    # Three stages in three threads, each on its own request, so that one text's noise and the
    # previous text's encoding happen while this text is inferred (onnxruntime, numpy's generator,
    # libmp3lame and the wait for sox all run without the interpreter lock). Requests are answered
    # in the order they came; the build keeps a few in flight. The inference itself stays on one
    # thread, so a clip's bytes do not depend on the pipeline.
    noisy, spoken = queue.Queue(maxsize=2), queue.Queue(maxsize=2)

    def make_noise():
        try:
            for line in sys.stdin:
                if not line.strip():
                    continue
                t0 = time.thread_time()
                try:
                    request = json.loads(line)
                    noise = noise_for(request["text"], settings["noiseSeed"], noise_inputs, settings["noiseLength"])
                    item = (request, noise, None)
                except Exception as e:  # one bad request fails its answer, not the worker
                    item = (None, None, e)
                noisy.put((*item, time.thread_time() - t0))
        finally:
            noisy.put(None)

    def encode():
        while (item := spoken.get()) is not None:
            request, samples, error, cpu = item
            t0, c0 = time.thread_time(), children_seconds()
            try:
                if error:
                    raise error
                if "clip" in request:
                    if not encoder:
                        raise ValueError("the worker was started without clip settings")
                    out, data = request["clip"], encoder.encode(samples, voice.config.sample_rate)
                else:
                    out, data = request["wav"], wav_bytes(samples, voice.config.sample_rate)
                with open(out, "wb") as f:
                    f.write(data)
                cpu["encoding"] = time.thread_time() - t0 + children_seconds() - c0
                answer = {"ok": True, "bytes": len(data), "cpu": cpu}
            except Exception as e:  # one bad text fails its clip, not the worker
                answer = {"ok": False, "error": f"{type(e).__name__}: {e}"}
            print(json.dumps(answer), flush=True)

    stages = [threading.Thread(target=make_noise, daemon=True), threading.Thread(target=encode)]
    for stage in stages:
        stage.start()
    try:
        while (item := noisy.get()) is not None:
            request, noise, error, noise_cpu = item
            samples, cpu = None, {"noise": noise_cpu}
            if not error:
                t0 = time.thread_time()
                try:
                    length = settings["noiseLength"]
                    while True:
                        session.noise = noise
                        try:
                            audio = [chunk.audio_int16_array for chunk in voice.synthesize(request["text"], syn)]
                            break
                        except Exception:
                            # A text with more phonemes or frames than steps drawn fails in the
                            # model's arithmetic (its shapes no longer match): draw more, the same
                            # first steps. Anything else fails the same at every length.
                            if length >= MAX_NOISE_LENGTH:
                                raise
                            length = min(length * 4, MAX_NOISE_LENGTH)
                            noise = noise_for(request["text"], settings["noiseSeed"], noise_inputs, length)
                    # Sentences of one headword ("How about ⋯?") follow each other without a gap of their own.
                    samples = np.concatenate(audio) if audio else np.zeros(0, dtype=np.int16)
                except Exception as e:
                    error = e
                cpu["inference"] = time.thread_time() - t0
            spoken.put((request, samples, error, cpu))
    finally:
        spoken.put(None)
        stages[1].join()


def phonemes(config_path):
    """The phonemes the voice speaks for each text: Piper's own phonemize, as the workers call it
    (eSpeak NG with the voice's eSpeak voice; a [[ ... ]] block passed as written)."""
    from piper import PiperVoice
    from piper.config import PiperConfig

    with open(config_path, encoding="utf-8") as f:
        voice = PiperVoice(config=PiperConfig.from_dict(json.load(f)), session=None)
    texts = json.load(sys.stdin)
    print(json.dumps([" ".join("".join(s) for s in voice.phonemize(t)) for t in texts], ensure_ascii=False))


def main(argv):
    if len(argv) >= 4 and argv[0] == "fetch":
        fetch(*argv[1:5])
    elif len(argv) == 2 and argv[0] == "phonemes":
        phonemes(argv[1])
    elif len(argv) in (4, 5) and argv[0] == "serve":
        serve(argv[1], argv[2], json.loads(argv[3]), json.loads(argv[4]) if len(argv) == 5 else None)
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv[1:])
