# SHA256SUMS at the root of the installed tree: one "hash  path" line per file, in the format
# that sha256sum -c reads (PowerShell's Get-FileHash gives the same hashes).
set(root "$ENV{DESTDIR}${CMAKE_INSTALL_PREFIX}")
file(GLOB_RECURSE files RELATIVE ${root} ${root}/*)
list(REMOVE_ITEM files SHA256SUMS)
list(SORT files)
set(sums "")
foreach(f IN LISTS files)
  file(SHA256 ${root}/${f} hash)
  string(APPEND sums "${hash}  ${f}\n")
endforeach()
file(WRITE ${root}/SHA256SUMS "${sums}")
