#!/bin/sh
# Builds the web front end into frontend/out for the asset table:
#   build_frontend.sh <frontend-folder> <stamp-file>
# Installs the npm packages first when they are missing. One build at a time per checkout,
# since every build directory writes the same output folder.
set -eu
frontend=$1
stamp=$2
exec 9<"$frontend"
flock 9
cd "$frontend"
if [ ! -d node_modules ]; then
  npm ci --no-audit --no-fund --loglevel=error
fi
npm run build --silent
touch "$stamp"
