# Sourced by the bench scripts that fill a file system: make_fs FS LOOP MNT makes FS
# (ext4, ntfs, exfat or fat32) on the loop device and mounts it on MNT. The kernel here
# has ext4 only: NTFS and exFAT are mounted through FUSE, and FAT32 is left unmounted,
# to be filled with mtools.
make_fs() {
  local fs=$1 loop=$2 mnt=$3
  case $fs in
    ext4) mkfs.ext4 -q -F -E nodiscard "$loop"; mount "$loop" "$mnt" ;;
    ntfs) mkfs.ntfs -F -Q -q "$loop"; ntfs-3g "$loop" "$mnt" ;;
    exfat) mkfs.exfat "$loop" >/dev/null; mount.exfat-fuse "$loop" "$mnt" ;;
    fat32) mkfs.vfat -F 32 "$loop" >/dev/null ;;
    *) echo "FS must be ext4, ntfs, exfat or fat32" >&2; exit 2 ;;
  esac
}
