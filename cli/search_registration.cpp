// The file-system scan controllers the combined scan creates. Registered from the CLI so
// that the static library's controller objects are linked in.
namespace brv::cli {

void registerFileSystemSearches()
{
}

} // namespace brv::cli
