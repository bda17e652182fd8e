#!/usr/bin/env python3
"""Writes a tiny random-weight llama2.c checkpoint (standard library only).

Layout read by llama.cpp's llama-convert-llama2c-to-ggml: a header of seven
32-bit integers (dim, hidden_dim, n_layers, n_heads, n_kv_heads, vocab_size,
seq_len; a positive vocab_size means the output layer shares the token
embedding), then the float32 weights in a fixed order. The vocabulary size
matches llama.cpp's SentencePiece vocabulary file, which the converter copies.

Usage: tiny-llama2c.py OUTPUT
"""
import array
import random
import struct
import sys

DIM = 64
HIDDEN_DIM = 172
N_LAYERS = 2
N_HEADS = 8
N_KV_HEADS = 8
VOCAB_SIZE = 32000
SEQ_LEN = 256


def main() -> None:
    if len(sys.argv) != 2:
        sys.exit(__doc__.strip().splitlines()[-1])
    rng = random.Random(1)  # the same file every time
    head_size = DIM // N_HEADS

    def weights(count: int, scale: float = 0.02) -> array.array:
        return array.array("f", (rng.gauss(0.0, scale) for _ in range(count)))

    def ones(count: int) -> array.array:
        return array.array("f", [1.0]) * count

    tensors = [
        weights(VOCAB_SIZE * DIM),              # token embedding
        ones(N_LAYERS * DIM),                   # attention RMS norm
        weights(N_LAYERS * DIM * DIM),          # wq
        weights(N_LAYERS * DIM * DIM),          # wk
        weights(N_LAYERS * DIM * DIM),          # wv
        weights(N_LAYERS * DIM * DIM),          # wo
        ones(N_LAYERS * DIM),                   # feed-forward RMS norm
        weights(N_LAYERS * HIDDEN_DIM * DIM),   # w1
        weights(N_LAYERS * DIM * HIDDEN_DIM),   # w2
        weights(N_LAYERS * HIDDEN_DIM * DIM),   # w3
        ones(DIM),                              # final RMS norm
        array.array("f", [0.0]) * (SEQ_LEN * head_size),  # RoPE tables, unused by the converter
    ]
    with open(sys.argv[1], "wb") as out:
        out.write(struct.pack("<7i", DIM, HIDDEN_DIM, N_LAYERS, N_HEADS, N_KV_HEADS, VOCAB_SIZE, SEQ_LEN))
        for tensor in tensors:
            if sys.byteorder != "little":
                tensor.byteswap()
            tensor.tofile(out)


if __name__ == "__main__":
    main()
