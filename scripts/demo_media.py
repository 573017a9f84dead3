"""The demo's media part: the cloud asks for one camera's pictures over the board transport, the
board streams them on its media connection for a few seconds, and the pictures per second that
reached the cloud are shown."""
import json
import time

# The "calibrations" of a configuration let the board hand camera frames to its media stream.
CALIBRATED = {"calibrations": [[[1, 0, 0], [0, 1, 0], [0, 0, 1]]] * 3}


def show_media(board, cloud, fps=15, seconds=4):
    print("\n# ---- the cloud watches camera 1 ----")
    message = {"type": "start_stream", "camId": 0, "fps": fps}
    print(f"# the cloud asks on the board transport: {json.dumps(message)}")
    print(f"# the board acknowledges: {json.dumps(cloud.media.command(message))}")
    start = time.monotonic()
    board.watch(seconds)
    end = time.monotonic()
    stream = board.send("cloud_status", "", quiet=True)["result"]["media"]["streams"][0]
    print(f"# the board's view (cloud_status \"media\"): {stream['actual_fps']:.1f} pictures/s, capture and "
          f"encoding {stream['encode_ms']:.0f} ms, sending {stream['send_ms']:.1f} ms per picture; a stream slows "
          f"down so that encoding takes at most a quarter of its time")
    print(f"# the cloud asks: {json.dumps({'type': 'stop_stream'})}")
    cloud.media.command({"type": "stop_stream"})
    pictures = cloud.media.pictures(lambda p: start <= p.monotonic < end and p.header == 0)
    if not pictures:
        print("# no picture reached the cloud")
        return
    per_second = [0] * seconds
    for p in pictures:
        per_second[min(seconds - 1, int(p.monotonic - start))] += 1
    sizes = sorted(len(p.jpeg) for p in pictures)
    info = pictures[0].info
    print(f"# pictures per second that reached the cloud (asked {fps}): {per_second}")
    print(f"# {len(pictures)} JPEG pictures of {info.width}x{info.height}, header byte 0 (raw camera 1), "
          f"{sizes[0] // 1024} to {sizes[-1] // 1024} KiB")
