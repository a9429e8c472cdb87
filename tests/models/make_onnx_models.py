#!/usr/bin/python3
"""Writes tiny random-weight ONNX models shaped like the ones the engine runs through sherpa-onnx.

    make_onnx_models.py OUT_DIR

OUT_DIR/segmentation.onnx   pyannote-style speaker segmentation (powerset classes per frame)
OUT_DIR/embedding.onnx      CAM++-style speaker embedding (3d-speaker metadata)
OUT_DIR/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/
    encoder.int8.onnx, decoder.int8.onnx, joiner.int8.onnx, tokens.txt
                            NeMo-style TDT transducer

Each model carries the inputs, outputs and metadata the pinned sherpa-onnx reads; the weights are
random (seeded), so the models recognise and separate nothing meaningful. Runs under Debian's
/usr/bin/python3 with python3-onnx and python3-numpy.
"""
import os
import sys

import numpy as np
import onnx
from onnx import TensorProto, helper, numpy_helper

OPSET = 13
RATE = 16000


def save(graph, path, meta):
    model = helper.make_model(graph, opset_imports=[helper.make_opsetid("", OPSET)],
                              producer_name="quillon-test-models")
    model.ir_version = 8
    for k, v in meta.items():
        entry = model.metadata_props.add()
        entry.key, entry.value = k, str(v)
    onnx.checker.check_model(model)
    tmp = path + ".tmp"
    onnx.save(model, tmp)
    os.replace(tmp, path)


def weight(rng, name, shape, scale=1.0):
    return numpy_helper.from_array((rng.standard_normal(shape) * scale).astype(np.float32), name)


def segmentation(path, rng):
    # One window of 10 s cut into 500 frames of 20 ms; each frame's samples are mapped to 7 powerset
    # classes (none, three single speakers, three pairs). A bias towards "none" keeps silence silent.
    window, frames, classes = 160000, 500, 7
    hop = window // frames
    bias = np.zeros(classes, dtype=np.float32)
    bias[0] = 0.05
    nodes = [
        helper.make_node("Reshape", ["x", "frame_shape"], ["framed"]),
        helper.make_node("MatMul", ["framed", "w"], ["scores"]),
        helper.make_node("Add", ["scores", "b"], ["y"]),
    ]
    graph = helper.make_graph(
        nodes, "segmentation",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", 1, window])],
        [helper.make_tensor_value_info("y", TensorProto.FLOAT, ["N", frames, classes])],
        initializer=[
            numpy_helper.from_array(np.array([-1, frames, hop], dtype=np.int64), "frame_shape"),
            weight(rng, "w", (hop, classes)),
            numpy_helper.from_array(bias, "b"),
        ])
    save(graph, path, {
        "model_type": "pyannote-segmentation-3.0",
        "sample_rate": RATE,
        "window_size": window,
        "receptive_field_size": 2 * hop,
        "receptive_field_shift": hop,
        "num_speakers": 3,
        "powerset_max_classes": 2,
        "num_classes": classes,
    })


def embedding(path, rng):
    # Filter-bank frames (N, T, 80) -> a hidden layer -> mean over time -> a 16-value embedding. The
    # features arrive with their mean removed, so an odd activation keeps the embedding content-driven.
    feat, hidden, dim = 80, 32, 16
    nodes = [
        helper.make_node("MatMul", ["x", "w1"], ["h"]),
        helper.make_node("Tanh", ["h"], ["r"]),
        helper.make_node("ReduceMean", ["r"], ["m"], axes=[1], keepdims=0),
        helper.make_node("MatMul", ["m", "w2"], ["embedding"]),
    ]
    graph = helper.make_graph(
        nodes, "embedding",
        [helper.make_tensor_value_info("x", TensorProto.FLOAT, ["N", "T", feat])],
        [helper.make_tensor_value_info("embedding", TensorProto.FLOAT, ["N", dim])],
        initializer=[weight(rng, "w1", (feat, hidden), 0.2), weight(rng, "w2", (hidden, dim))])
    save(graph, path, {
        "framework": "3d-speaker",
        "output_dim": dim,
        "sample_rate": RATE,
        "normalize_samples": 1,
        "language": "English",
        "feature_normalize_type": "global-mean",
    })


def transducer(folder, rng):
    os.makedirs(folder, exist_ok=True)
    feat, enc_dim, pred_hidden, joint = 80, 16, 16, 24
    subsampling, durations = 8, 5
    pieces = ["\u2581the", "\u2581a", "\u2581to", "\u2581and", "\u2581of", "\u2581in", "\u2581we",
              "\u2581it", "\u2581is", "\u2581that", "s", "ed", "ing", "er", "ly", "\u2581so",
              "\u2581for", "\u2581you", "\u2581on", "\u2581be", "\u2581do", "\u2581this", "\u2581are",
              "\u2581was", "\u2581with", "\u2581not", "\u2581at", "\u2581but", "\u2581or", "\u2581ok"]
    tokens = ["<unk>"] + pieces + ["<blk>"]  # the blank comes last
    vocab = len(tokens)
    with open(os.path.join(folder, "tokens.txt.tmp"), "w", encoding="utf-8") as f:
        for i, t in enumerate(tokens):
            f.write(f"{t} {i}\n")
    os.replace(os.path.join(folder, "tokens.txt.tmp"), os.path.join(folder, "tokens.txt"))

    # Encoder: features (B, 80, T) keep every 8th frame, project to 16 values: (B, 16, T/8).
    nodes = [
        helper.make_node("Slice", ["audio_signal", "starts", "ends", "axes", "steps"], ["kept"]),
        helper.make_node("Transpose", ["kept"], ["frames"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["frames", "w"], ["proj"]),
        helper.make_node("Tanh", ["proj"], ["act"]),
        helper.make_node("Transpose", ["act"], ["outputs"], perm=[0, 2, 1]),
        helper.make_node("Add", ["length", "round_up"], ["padded"]),
        helper.make_node("Div", ["padded", "factor"], ["encoded_lengths"]),
    ]
    graph = helper.make_graph(
        nodes, "encoder",
        [helper.make_tensor_value_info("audio_signal", TensorProto.FLOAT, ["B", feat, "T"]),
         helper.make_tensor_value_info("length", TensorProto.INT64, ["B"])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", enc_dim, "U"]),
         helper.make_tensor_value_info("encoded_lengths", TensorProto.INT64, ["B"])],
        initializer=[
            numpy_helper.from_array(np.array([0], dtype=np.int64), "starts"),
            numpy_helper.from_array(np.array([2**62], dtype=np.int64), "ends"),
            numpy_helper.from_array(np.array([2], dtype=np.int64), "axes"),
            numpy_helper.from_array(np.array([subsampling], dtype=np.int64), "steps"),
            weight(rng, "w", (feat, enc_dim), 0.3),
            numpy_helper.from_array(np.array(subsampling - 1, dtype=np.int64), "round_up"),
            numpy_helper.from_array(np.array(subsampling, dtype=np.int64), "factor"),
        ])
    save(graph, os.path.join(folder, "encoder.int8.onnx"), {
        "vocab_size": vocab - 1,  # NeMo leaves the blank out of its count
        "subsampling_factor": subsampling,
        "normalize_type": "NA",
        "pred_rnn_layers": 1,
        "pred_hidden": pred_hidden,
        "url": "generated-test-model-tdt",
        "model_type": "EncDecRNNTBPEModel",
    })

    # Decoder: the previous token's embedding folded into the state; (B, 16, 1) out.
    nodes = [
        helper.make_node("Gather", ["embed", "targets"], ["e"]),
        helper.make_node("Transpose", ["e"], ["e_t"], perm=[1, 0, 2]),
        helper.make_node("Add", ["e_t", "states.1"], ["sum"]),
        helper.make_node("Tanh", ["sum"], ["states"]),
        helper.make_node("Identity", ["onnx::Slice_3"], ["states_c"]),
        helper.make_node("Transpose", ["states"], ["outputs"], perm=[1, 2, 0]),
        helper.make_node("Identity", ["target_length"], ["prednet_lengths"]),
    ]
    graph = helper.make_graph(
        nodes, "decoder",
        [helper.make_tensor_value_info("targets", TensorProto.INT32, ["B", 1]),
         helper.make_tensor_value_info("target_length", TensorProto.INT32, ["B"]),
         helper.make_tensor_value_info("states.1", TensorProto.FLOAT, [1, "B", pred_hidden]),
         helper.make_tensor_value_info("onnx::Slice_3", TensorProto.FLOAT, [1, "B", pred_hidden])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", pred_hidden, 1]),
         helper.make_tensor_value_info("prednet_lengths", TensorProto.INT32, ["B"]),
         helper.make_tensor_value_info("states", TensorProto.FLOAT, [1, "B", pred_hidden]),
         helper.make_tensor_value_info("states_c", TensorProto.FLOAT, [1, "B", pred_hidden])],
        initializer=[weight(rng, "embed", (vocab, pred_hidden))])
    save(graph, os.path.join(folder, "decoder.int8.onnx"), {})

    # Joiner: one encoder frame and the decoder output -> token logits, then duration logits.
    nodes = [
        helper.make_node("Transpose", ["encoder_outputs"], ["enc"], perm=[0, 2, 1]),
        helper.make_node("Transpose", ["decoder_outputs"], ["dec"], perm=[0, 2, 1]),
        helper.make_node("MatMul", ["enc", "w_enc"], ["a"]),
        helper.make_node("MatMul", ["dec", "w_dec"], ["b"]),
        helper.make_node("Add", ["a", "b"], ["s"]),
        helper.make_node("Tanh", ["s"], ["t"]),
        helper.make_node("MatMul", ["t", "w_out"], ["l"]),
        helper.make_node("Unsqueeze", ["l", "axis"], ["outputs"]),
    ]
    graph = helper.make_graph(
        nodes, "joiner",
        [helper.make_tensor_value_info("encoder_outputs", TensorProto.FLOAT, ["B", enc_dim, 1]),
         helper.make_tensor_value_info("decoder_outputs", TensorProto.FLOAT, ["B", pred_hidden, 1])],
        [helper.make_tensor_value_info("outputs", TensorProto.FLOAT, ["B", 1, 1, vocab + durations])],
        initializer=[weight(rng, "w_enc", (enc_dim, joint)), weight(rng, "w_dec", (pred_hidden, joint)),
                     weight(rng, "w_out", (joint, vocab + durations)),
                     numpy_helper.from_array(np.array([1], dtype=np.int64), "axis")])
    save(graph, os.path.join(folder, "joiner.int8.onnx"), {})


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_onnx_models.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    segmentation(os.path.join(out, "segmentation.onnx"), np.random.RandomState(1))
    embedding(os.path.join(out, "embedding.onnx"), np.random.RandomState(2))
    transducer(os.path.join(out, "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8"), np.random.RandomState(3))


if __name__ == "__main__":
    main()
