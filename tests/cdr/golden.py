#!/usr/bin/python3
"""Golden CDR bytes for the codec's tests, from an encoder of its own.

The encoder knows nothing of the introspection tables: every sample below spells out its fields in
wire order by hand, from the interface definitions. The test builds the same samples in C and
compares the codec's bytes with these.
Usage: golden.py <output header>
       golden.py --corpus <folder>   (seed inputs of the decoder's fuzz target)
"""
import os
import struct
import sys


class Encoder:
    """Little-endian classic CDR, alignment counted from the first byte."""

    def __init__(self):
        self.out = bytearray()

    def align(self, size):
        while len(self.out) % size:
            self.out.append(0)

    def put(self, fmt, value):
        size = struct.calcsize(fmt)
        self.align(size)
        self.out += struct.pack('<' + fmt, value)

    def i8(self, v): self.put('b', v)
    def u8(self, v): self.put('B', v)
    def boolean(self, v): self.put('B', 1 if v else 0)
    def u16(self, v): self.put('H', v)
    def i32(self, v): self.put('i', v)
    def u32(self, v): self.put('I', v)
    def f64(self, v): self.put('d', v)

    def string(self, text):
        data = text.encode()
        self.u32(len(data) + 1)
        self.out += data + b'\0'

    def strings(self, texts):
        self.u32(len(texts))
        for t in texts:
            self.string(t)

    def f64s(self, values):
        self.u32(len(values))
        for v in values:
            self.f64(v)

    def i32s(self, values):
        self.u32(len(values))
        for v in values:
            self.i32(v)

    def each(self, items, encode_item):
        self.u32(len(items))
        for item in items:
            encode_item(self, item)


def time(e, sec, nanosec):
    e.i32(sec)
    e.u32(nanosec)


def header(e, sec, nanosec, frame):
    time(e, sec, nanosec)
    e.string(frame)


def uuid(e, first):
    for i in range(16):
        e.u8((first + i) & 0xFF)


def traj_point(e, p):
    e.f64s(p.get('positions', []))
    e.f64s(p.get('velocities', []))
    e.f64s(p.get('accelerations', []))
    e.f64s(p.get('effort', []))
    time(e, *p['time'])


def empty_multi_dof_point(e):
    e.u32(0)  # transforms
    e.u32(0)  # velocities
    e.u32(0)  # accelerations
    time(e, 0, 0)


def joint_tolerance(e, t):
    e.string(t[0])
    e.f64(t[1])
    e.f64(t[2])
    e.f64(t[3])


def component_tolerance(e, t):
    e.string(t[0])
    e.u16(t[1])
    e.f64(t[2])
    e.f64(t[3])
    e.f64(t[4])


# Every function below is one sample; the C side of the test builds the same values.

def joint_state():
    e = Encoder()
    header(e, 1700000000, 123456789, 'base')
    e.strings(['joint_1', 'joint_2', 'joint_3'])
    e.f64s([0.1, -0.2, 0.3])
    e.f64s([1.5, 0.0, -1.5])
    e.f64s([])
    return e.out


def tf_message():
    e = Encoder()
    e.u32(2)
    for child, x in (('r1/base', 1.0), ('r1/tool0', 0.25)):
        header(e, 42, 7, 'world')
        e.string(child)
        for v in (x, 2.0, 3.0):
            e.f64(v)
        for v in (0.0, 0.0, 0.7071067811865476, 0.7071067811865476):
            e.f64(v)
    return e.out


def robot_status():
    e = Encoder()
    header(e, 5, 6, '')
    e.i8(2)   # mode AUTO
    e.i8(0)   # e_stopped
    e.i8(1)   # drives_powered
    e.i8(-1)  # motion_possible
    e.i8(0)   # in_motion
    e.i8(1)   # in_error
    e.i32s([8001, -5])
    return e.out


def fjt_send_goal_request():
    e = Encoder()
    uuid(e, 0)
    header(e, 0, 0, 'base')
    e.strings(['j1', 'j2'])
    e.each([{'positions': [0.0, 0.5], 'velocities': [0.0, 0.0], 'time': (0, 0)},
            {'positions': [1.0, -0.5], 'velocities': [0.1, -0.1], 'accelerations': [0.0, 0.0],
             'time': (1, 500000000)}], traj_point)
    header(e, 0, 0, '')  # multi_dof_trajectory
    e.strings([])
    e.u32(0)
    e.each([('j1', 0.1, 0.2, 0.3)], joint_tolerance)    # path_tolerance
    e.each([], component_tolerance)                     # component_path_tolerance
    e.each([], joint_tolerance)                         # goal_tolerance
    e.each([('j2', 4, 0.01, 0.0, 0.0)], component_tolerance)  # component_goal_tolerance
    time(e, 0, 250000000)                               # goal_time_tolerance
    return e.out


def fjt_send_goal_response():
    e = Encoder()
    e.boolean(True)
    time(e, 100, 200)
    return e.out


def fjt_get_result_request():
    e = Encoder()
    uuid(e, 0xF0)
    return e.out


def fjt_get_result_response():
    e = Encoder()
    e.i8(6)  # STATUS_ABORTED
    e.i32(-4)
    e.string('joint j1 left its path')
    return e.out


def fjt_feedback_message():
    e = Encoder()
    uuid(e, 0x10)
    header(e, 9, 10, 'base')
    e.strings(['j1'])
    traj_point(e, {'positions': [0.5], 'time': (0, 4000000)})
    traj_point(e, {'positions': [0.49], 'velocities': [0.2], 'time': (0, 4000000)})
    traj_point(e, {'positions': [0.01], 'time': (0, 0)})
    e.strings([])
    for _ in range(3):
        empty_multi_dof_point(e)
    return e.out


def queue_traj_point_request():
    e = Encoder()
    e.strings(['joint_%d' % i for i in range(1, 7)])
    traj_point(e, {'positions': [0.1 * i for i in range(6)],
                   'velocities': [-0.1 * i for i in range(6)],
                   'time': (2, 5)})
    return e.out


def queue_traj_point_response():
    e = Encoder()
    e.u8(4)
    e.string('Busy processing the previous trajectory point. Please resend the next point shortly')
    return e.out


def cancel_goal_response():
    e = Encoder()
    e.i8(0)
    e.u32(1)
    uuid(e, 0x20)
    time(e, 3, 4)
    return e.out


def goal_status_array():
    e = Encoder()
    e.u32(2)
    for first, status in ((0x30, 2), (0x40, 4)):
        uuid(e, first)
        time(e, 11, 12)
        e.i8(status)
    return e.out


SAMPLES = [
    ('kJointState', joint_state),
    ('kTfMessage', tf_message),
    ('kRobotStatus', robot_status),
    ('kFjtSendGoalRequest', fjt_send_goal_request),
    ('kFjtSendGoalResponse', fjt_send_goal_response),
    ('kFjtGetResultRequest', fjt_get_result_request),
    ('kFjtGetResultResponse', fjt_get_result_response),
    ('kFjtFeedbackMessage', fjt_feedback_message),
    ('kQueueTrajPointRequest', queue_traj_point_request),
    ('kQueueTrajPointResponse', queue_traj_point_response),
    ('kCancelGoalResponse', cancel_goal_response),
    ('kGoalStatusArray', goal_status_array),
]


# Selector byte of each seed, as the fuzz target numbers its types.
FUZZ_SEEDS = [
    (0, queue_traj_point_request),
    (1, fjt_send_goal_request),
    (2, joint_state),
    (3, tf_message),
    (4, robot_status),
    (5, goal_status_array),
]


def write_corpus(folder):
    os.makedirs(folder, exist_ok=True)
    for selector, make in FUZZ_SEEDS:
        with open(os.path.join(folder, make.__name__), 'wb') as f:
            f.write(bytes([selector]) + make())


def main():
    if sys.argv[1] == '--corpus':
        write_corpus(sys.argv[2])
        return
    lines = ['// Generated by tests/cdr/golden.py.', '#pragma once', '#include <cstdint>',
             '#include <vector>', 'namespace golden {']
    for name, make in SAMPLES:
        data = make()
        body = ', '.join('0x%02x' % b for b in data)
        lines.append('inline const std::vector<uint8_t> %s = {%s};' % (name, body))
    lines.append('}  // namespace golden')
    with open(sys.argv[1], 'w') as f:
        f.write('\n'.join(lines) + '\n')


if __name__ == '__main__':
    main()
