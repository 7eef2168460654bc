// MPEG audio frame headers: the pack is checked frame by frame, never by searching bytes.

const BITRATES_V2_L3 = [0, 8, 16, 24, 32, 40, 48, 56, 64, 80, 96, 112, 128, 144, 160, 0];
const RATES = { 3: [44100, 48000, 32000], 2: [22050, 24000, 16000], 0: [11025, 12000, 8000] };

// The header at `pos`, or null when the bytes there are no MPEG-2/2.5 Layer III frame header.
export function frameHeader(buf, pos) {
  if (pos + 4 > buf.length) return null;
  const b1 = buf[pos + 1], b2 = buf[pos + 2], b3 = buf[pos + 3];
  if (buf[pos] !== 0xff || (b1 & 0xe0) !== 0xe0) return null;
  const version = (b1 >> 3) & 3; // 3 = MPEG-1, 2 = MPEG-2, 0 = MPEG-2.5
  const layer = (b1 >> 1) & 3; // 1 = Layer III
  if (version === 1 || layer !== 1 || version === 3) return null;
  const bitrateIndex = b2 >> 4, rateIndex = (b2 >> 2) & 3;
  if (bitrateIndex === 0 || bitrateIndex === 15 || rateIndex === 3) return null;
  const bitrate = BITRATES_V2_L3[bitrateIndex] * 1000;
  const sampleRate = RATES[version][rateIndex];
  const padding = (b2 >> 1) & 1;
  return {
    version, layer, crc: (b1 & 1) === 0, bitrate, sampleRate, padding,
    channelMode: b3 >> 6, original: ((b3 >> 2) & 1) === 1, emphasis: b3 & 3,
    length: Math.floor((72 * bitrate) / sampleRate) + padding,
  };
}

// Frames of a whole stream; throws when anything but back-to-back frames is found.
export function frames(buf) {
  const out = [];
  let pos = 0;
  while (pos < buf.length) {
    const h = frameHeader(buf, pos);
    if (!h) throw new Error(`no frame header at byte ${pos}`);
    if (pos + h.length > buf.length) throw new Error(`frame at byte ${pos} runs past the end`);
    out.push({ pos, ...h });
    pos += h.length;
  }
  return out;
}
