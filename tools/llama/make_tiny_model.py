#!/usr/bin/env python3
"""Writes a tiny llama-architecture GGUF model with seeded random weights.

The vocabulary (tokens, scores, types, special ids) is copied from a
vocabulary-only GGUF file, so the model's pieces are a real tokenizer's:
multi-byte characters split over several tokens, byte tokens, pieces of every
script. The weights are random, which is what makes every kind of piece come
out: the model has nothing to say, so it says anything.

Usage: make_tiny_model.py GGUF_PY_DIR VOCAB.gguf OUT.gguf
"""
import sys

gguf_py, vocab_path, out_path = sys.argv[1:4]
sys.path.insert(0, gguf_py)

import numpy as np  # noqa: E402
import gguf  # noqa: E402

# Shape: 4 layers of width 256 with 4 heads of 64; 19.8 M parameters, most of
# them in the two 32 000 x 256 vocabulary matrices.
SEED = 20261217
N_LAYER = 4
N_EMBD = 256
N_HEAD = 4
N_HEAD_KV = 4
N_FF = 768
N_CTX_TRAIN = 4096

reader = gguf.GGUFReader(vocab_path)
writer = gguf.GGUFWriter(out_path, "llama")
writer.add_name("gpu-tarvel-bench tiny random llama")
writer.add_context_length(N_CTX_TRAIN)
writer.add_embedding_length(N_EMBD)
writer.add_block_count(N_LAYER)
writer.add_feed_forward_length(N_FF)
writer.add_head_count(N_HEAD)
writer.add_head_count_kv(N_HEAD_KV)
writer.add_rope_dimension_count(N_EMBD // N_HEAD)
writer.add_layer_norm_rms_eps(1e-5)
writer.add_file_type(gguf.LlamaFileType.MOSTLY_F16)

n_vocab = None
for name, field in reader.fields.items():
    if not name.startswith("tokenizer."):
        continue
    vtype = field.types[0]
    if vtype == gguf.GGUFValueType.ARRAY:
        values = field.contents()
        if name == "tokenizer.ggml.tokens":
            n_vocab = len(values)
        writer.add_key_value(name, values, vtype, sub_type=field.types[-1])
    else:
        writer.add_key_value(name, field.contents(), vtype)
if n_vocab is None:
    sys.exit(f"{vocab_path}: no tokenizer.ggml.tokens")

rng = np.random.default_rng(SEED)


def matrix(rows, cols):
    # Scaled so that activations neither vanish nor blow up over 4 layers.
    return (rng.standard_normal((rows, cols), dtype=np.float32) / np.sqrt(cols)).astype(np.float16)


def ones(n):
    return np.ones(n, dtype=np.float32)


writer.add_tensor("token_embd.weight", matrix(n_vocab, N_EMBD))
for i in range(N_LAYER):
    p = f"blk.{i}."
    hd = N_EMBD // N_HEAD
    writer.add_tensor(p + "attn_norm.weight", ones(N_EMBD))
    writer.add_tensor(p + "attn_q.weight", matrix(N_HEAD * hd, N_EMBD))
    writer.add_tensor(p + "attn_k.weight", matrix(N_HEAD_KV * hd, N_EMBD))
    writer.add_tensor(p + "attn_v.weight", matrix(N_HEAD_KV * hd, N_EMBD))
    writer.add_tensor(p + "attn_output.weight", matrix(N_EMBD, N_HEAD * hd))
    writer.add_tensor(p + "ffn_norm.weight", ones(N_EMBD))
    writer.add_tensor(p + "ffn_gate.weight", matrix(N_FF, N_EMBD))
    writer.add_tensor(p + "ffn_up.weight", matrix(N_FF, N_EMBD))
    writer.add_tensor(p + "ffn_down.weight", matrix(N_EMBD, N_FF))
writer.add_tensor("output_norm.weight", ones(N_EMBD))
writer.add_tensor("output.weight", matrix(n_vocab, N_EMBD))

writer.write_header_to_file()
writer.write_kv_data_to_file()
writer.write_tensors_to_file()
writer.close()
