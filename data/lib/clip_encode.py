"""From a voice's 16-bit mono samples to one clip of the synthetic family, as lib/clip.mjs sets it
out (the settings come from there, as JSON): sox trims the silence, normalises and resamples; the
speech gets its margins here; LAME encodes in this process through libmp3lame, with the settings the
lame command line takes from the same arguments, so a clip has the bytes the command would give
without starting it for every clip.

  python clip_encode.py <clip settings JSON> <in.wav> [--pcm]
      Writes the clip of the WAVE file to stdout (the benchmarks encode other engines' output so);
      with --pcm, what the encoder would be given instead (16-bit mono samples at the clip's rate),
      for the benchmark that measures what the encoding costs.
"""

import ctypes
import io
import json
import math
import subprocess
import sys
import wave

import numpy as np


class ClipError(Exception):
    pass


class Lame:
    """libmp3lame with the stream settings of the lame command line's arguments."""

    # The arguments the command line would need to read raw 16-bit little-endian mono samples and
    # write a bare stream; anything else in the settings is an option this encoder does not know.
    RAW_INPUT = ["-r", "--bitwidth", "16", "--signed", "--little-endian", "-t", "--quiet", "-", "-"]

    def __init__(self, args):
        rest, options = list(args), {}
        for flag in self.RAW_INPUT:
            if flag not in rest:
                raise ClipError(f"lame arguments lack {flag}")
            rest.remove(flag)
        while rest:
            flag = rest.pop(0)
            if flag == "--cbr":
                options["cbr"] = True
            elif flag in ("-s", "-m", "-b", "-q", "--lowpass", "--resample", "--athaa-sensitivity") and rest:
                options[flag] = rest.pop(0)
            else:
                raise ClipError(f"lame option {flag} is not supported in process")
        if options.get("-m") != "m" or not options.get("cbr") or "-b" not in options or "-s" not in options:
            raise ClipError("lame arguments must give -s, -m m, -b and --cbr")
        self.rate = round(float(options["-s"]) * 1000)
        self.bitrate = int(options["-b"])
        self.quality = int(options.get("-q", 3))
        # --lowpass in kHz, as the command line takes it; without it lame picks its own.
        self.lowpass = round(float(options["--lowpass"]) * 1000) if "--lowpass" in options else None
        # --resample in kHz: the output rate; without it lame picks one from the rate and low-pass.
        self.out_rate = round(float(options["--resample"]) * 1000) if "--resample" in options else None
        # --athaa-sensitivity in dB: the offset of the adaptive threshold of hearing's activation.
        self.athaa = float(options["--athaa-sensitivity"]) if "--athaa-sensitivity" in options else None
        lib = ctypes.CDLL("libmp3lame.so.0")
        lib.lame_init.restype = ctypes.c_void_p
        for name in ("lame_set_in_samplerate", "lame_set_num_channels", "lame_set_mode", "lame_set_brate",
                     "lame_set_VBR", "lame_set_quality", "lame_set_bWriteVbrTag", "lame_set_findReplayGain",
                     "lame_set_write_id3tag_automatic", "lame_set_lowpassfreq", "lame_set_out_samplerate"):
            getattr(lib, name).argtypes = [ctypes.c_void_p, ctypes.c_int]
        lib.lame_set_athaa_sensitivity.argtypes = [ctypes.c_void_p, ctypes.c_float]
        for name in ("lame_init_params", "lame_close"):
            getattr(lib, name).argtypes = [ctypes.c_void_p]
        lib.lame_encode_buffer.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int,
                                           ctypes.c_void_p, ctypes.c_int]
        lib.lame_encode_flush.argtypes = [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]
        lib.get_lame_version.restype = ctypes.c_char_p
        self.lib = lib
        self.version = lib.get_lame_version().decode()

    def encode(self, samples):
        lib = self.lib
        gf = lib.lame_init()
        if not gf:
            raise ClipError("lame_init failed")
        try:
            # What the command line sets for these arguments (3.100's frontend): the input rate, one
            # channel, mono, constant bit rate, the quality, no LAME/Xing tag frame, no ID3 tag. Its
            # ReplayGain analysis feeds only the tag and is left off.
            for setter, value in (("lame_set_in_samplerate", self.rate), ("lame_set_num_channels", 1),
                                  ("lame_set_mode", 3), ("lame_set_brate", self.bitrate), ("lame_set_VBR", 0),
                                  ("lame_set_quality", self.quality), ("lame_set_bWriteVbrTag", 0),
                                  ("lame_set_findReplayGain", 0), ("lame_set_write_id3tag_automatic", 0)):
                if getattr(lib, setter)(gf, value) < 0:
                    raise ClipError(f"{setter}({value}) refused")
            if self.lowpass is not None and lib.lame_set_lowpassfreq(gf, self.lowpass) < 0:
                raise ClipError(f"lame_set_lowpassfreq({self.lowpass}) refused")
            if self.out_rate is not None and lib.lame_set_out_samplerate(gf, self.out_rate) < 0:
                raise ClipError(f"lame_set_out_samplerate({self.out_rate}) refused")
            if self.athaa is not None and lib.lame_set_athaa_sensitivity(gf, self.athaa) < 0:
                raise ClipError(f"lame_set_athaa_sensitivity({self.athaa}) refused")
            if lib.lame_init_params(gf) < 0:
                raise ClipError("lame_init_params refused the settings")
            pcm = np.ascontiguousarray(samples, dtype="<i2")
            out = ctypes.create_string_buffer(int(1.25 * pcm.size) + 7200 + 7200)
            n = lib.lame_encode_buffer(gf, pcm.ctypes.data, pcm.ctypes.data, pcm.size, out, len(out))
            if n < 0:
                raise ClipError(f"lame_encode_buffer failed ({n})")
            m = lib.lame_encode_flush(gf, ctypes.byref(out, n), len(out) - n)
            if m < 0:
                raise ClipError(f"lame_encode_flush failed ({m})")
            return out.raw[:n + m]
        finally:
            lib.lame_close(gf)


def wav_bytes(samples, rate):
    buf = io.BytesIO()
    with wave.open(buf, "wb") as w:
        w.setnchannels(1)
        w.setsampwidth(2)
        w.setframerate(rate)
        w.writeframes(np.asarray(samples, dtype="<i2").tobytes())
    return buf.getvalue()


def voiced_seconds(samples, rate):
    """Seconds of 10 ms windows whose level is above -40 dBFS."""
    win = rate // 100
    n = samples.size // win
    if not n:
        return 0.0
    x = samples[:n * win].astype(np.float64).reshape(n, win)
    rms = np.sqrt((x * x).sum(axis=1) / win)
    return int((rms > 32768 * 10 ** (-40 / 20)).sum()) / 100


class ClipEncoder:
    def __init__(self, settings):
        self.s = settings
        self.lame = Lame(settings["LAME_ARGS"])

    def encode(self, samples, rate):
        """The clip of one utterance: 16-bit samples at the voice's rate in, MP3 bytes out."""
        return self.lame.encode(self.shape(samples, rate))

    def shape(self, samples, rate):
        """What the encoder is given: the utterance trimmed, normalised, resampled and padded."""
        s = self.s
        samples = np.asarray(samples, dtype=np.int16)
        if not samples.size:
            raise ClipError("the engine produced no audio")
        if np.abs(samples.astype(np.int32)).max() / 32768 < s["MIN_PEAK"]:
            raise ClipError("the engine produced silence")
        out_rate = s["SAMPLE_RATE"]
        # -R: sox's dither draws from a fixed seed.
        sox = subprocess.run(
            ["sox", "-R", "-t", "wav", "-", "-t", "raw", "-e", "signed-integer", "-b", "16", "-c", "1",
             "-r", str(out_rate), "-", *s["SILENCE"], "norm", str(s["TARGET_DBFS"]), "rate", str(out_rate),
             *s.get("FILTER", [])],
            input=wav_bytes(samples, rate), capture_output=True)
        if sox.returncode:
            raise ClipError(f"sox exited {sox.returncode}: {sox.stderr.decode(errors='replace').strip()[-500:]}")
        trimmed = np.frombuffer(sox.stdout[:len(sox.stdout) // 2 * 2], dtype="<i2")
        if voiced_seconds(trimmed, out_rate) < s["MIN_VOICED_SECONDS"]:
            raise ClipError("too little speech after trimming")
        # Same arithmetic as JavaScript's Math.round (halves up) and Math.ceil. The margins are
        # MARGIN_SECONDS on both sides and short words are padded evenly, unless LEAD_SECONDS and
        # TRAIL_SECONDS set the two margins apart; then a short word's padding follows its speech.
        samples_of = lambda seconds: math.floor(seconds * out_rate + 0.5)
        lead = samples_of(s.get("LEAD_SECONDS", s["MARGIN_SECONDS"]))
        trail = samples_of(s.get("TRAIL_SECONDS", s["MARGIN_SECONDS"]))
        length = max(trimmed.size + lead + trail, math.ceil(s["MIN_SECONDS"] * out_rate))
        padded = np.zeros(length, dtype="<i2")
        start = lead if "LEAD_SECONDS" in s else (length - trimmed.size) // 2
        padded[start:start + trimmed.size] = trimmed
        return padded


def read_wav(path):
    with wave.open(path, "rb") as w:
        if w.getnchannels() != 1 or w.getsampwidth() != 2:
            raise ClipError(f"{path}: not 16-bit mono")
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2"), w.getframerate()


def main(argv):
    pcm = argv[2:] == ["--pcm"]
    if len(argv) != 2 and not pcm:
        raise SystemExit(__doc__)
    try:
        samples, rate = read_wav(argv[1])
        encoder = ClipEncoder(json.loads(argv[0]))
        out = encoder.shape(samples, rate).tobytes() if pcm else encoder.encode(samples, rate)
        sys.stdout.buffer.write(out)
    except (ClipError, wave.Error, EOFError) as e:
        raise SystemExit(str(e))


if __name__ == "__main__":
    main(sys.argv[1:])
