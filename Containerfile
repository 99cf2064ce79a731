# The image of README's release build: the static program alone, run in
# /data, where the user mounts the directory that holds the two files.
# build/release/tarnwick needs nothing at run time, so the image starts
# empty. RELEASE names the build tree of another machine's program, such
# as release-aarch64, with --platform linux/arm64.
FROM scratch
ARG RELEASE=release
# Any user may run it, whatever the umask of the build: the run's user is
# chosen at run time, to own the files it writes. So two builds under
# different umasks give the same image, too.
COPY --chmod=0755 build/${RELEASE}/tarnwick /tarnwick
WORKDIR /data
ENTRYPOINT ["/tarnwick"]
