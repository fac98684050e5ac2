# Sourced by the grid benchmarks' run.sh scripts.

# grid_scenes BUILD_DIR: the path of the four ffmpeg 1080 scenes (one frame each, in turn, with
# noise) as raw YUYV, made under BUILD_DIR/bench-data on first use.
grid_scenes() {
  local data=$1/bench-data
  local scenes=$data/grid-scenes-1080.yuv
  mkdir -p "$data"
  if [ ! -s "$scenes" ]; then
    echo "making $scenes" >&2
    ffmpeg -y -hide_banner -loglevel error -nostdin -threads 1 -filter_complex \
      "testsrc2=size=1920x1080:rate=30000/1001,trim=end_frame=1[a];smptehdbars=size=1920x1080,trim=end_frame=1[b];mandelbrot=size=1920x1080,trim=end_frame=1[c];rgbtestsrc=size=1920x1080,trim=end_frame=1[d];[a][b][c][d]concat=n=4,noise=alls=10:allf=t" \
      -pix_fmt yuyv422 -f rawvideo "$scenes.tmp" || return 1
    mv "$scenes.tmp" "$scenes" || return 1
  fi
  echo "$scenes"
}

# grid_probe STREAM: ffprobe's count of the stream's frames and ffmpeg's first decode errors.
grid_probe() {
  local frames errors
  frames=$(ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames \
    -of csv=p=0 "$1" | tr -d ,)
  errors=$(ffmpeg -v error -nostdin -i "$1" -f null - 2>&1 | head -5)
  echo "ffprobe: $frames frames; decode errors: ${errors:-none}"
}
