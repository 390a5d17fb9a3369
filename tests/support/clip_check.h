// Whether the clips a camera left on its card play on a PC: each clip copied out of the card
// image with mtools and read by ffprobe, ffmpeg, mediainfo and AtomicParsley; the card itself by
// fsck.fat.
#pragma once

#include <string>
#include <vector>

namespace camtest {

// What a shell command printed on its standard output, and whether it exited 0.
struct command_result {
    bool ok = false;
    std::string out;
};
// Runs cmd through the shell (its standard error goes where the command line sends it).
command_result run(const std::string& cmd);
// A path as one shell word, whatever it holds.
std::string quoted(const std::string& s);

// ffmpeg's SSIM of two pictures (its "All" figure, all planes), each first through its own filter
// chain (ffmpeg's -lavfi words, "null" for none; both must end at the same size): the first
// picture of each file. -1 when ffmpeg gives no figure.
double picture_ssim(const std::string& a, const std::string& a_filters, const std::string& b,
                    const std::string& b_filters);

// A fixture file a PC tool makes from fixed arguments, made once for the build folder and shared by
// every test process (ctest starts one for each case): cmd writes the file at the word $OUT. It
// is a shared folder (shared_folder.h) named by the exact command, made anew when the test program
// or the tool is rebuilt; the processes asking at once wait for the one making it. Only a clean run
// (exit 0, nothing printed) is kept: otherwise path is empty and out what the tool printed
// ("\nEXIT" appended when it failed), for the caller's check.
struct made_file {
    std::string path;
    std::string out;
};
made_file made_once(const std::string& cmd, const std::string& ext);

// What a command printed, kept as made_once keeps files: for commands that read only files
// made_once made (their names stand for their contents), so every process gets the same answer.
// Only the answer of a run that exited 0 is kept; a failed run answers as run does.
command_result output_once(const std::string& cmd);

// A picture of a clip as `ffmpeg -ss at -i clip -frames:v 1 -vf FILTERS png` writes it: the first
// picture at or after `at`.
struct picture_seek {
    std::string clip;
    double at = 0;
    std::string png;
};
// Every seek in one run of ffmpeg, an input of its own each (so each finds its picture as a run of
// its own would), each picture through the same filter chain. A seek that finds no picture (past
// the clip's end) leaves its png missing; the pngs are removed first. A process for each picture
// costs a test more in starting ffmpeg and its threads than in decoding.
void pictures_at(const std::vector<picture_seek>& seeks, const std::string& filters);

// What tesseract reads on each picture with these options (e.g. "--psm 7"), in one run of the tool
// over a list of them (written to list_file): its pages come back in the pictures' order, a form
// feed between two, each trimmed of its line ends and spaces. Empty when the pages do not come
// back one a picture (then the caller reads them one by one).
std::vector<std::string> read_pages(const std::vector<std::string>& pngs, const std::string& list_file,
                                    const std::string& options);

// What the PC's tools made of one clip.
struct clip_report {
    std::string file;              // the copy on the host
    std::string streams;           // ffprobe's codec_type,codec_tag_string,codec_name per stream, one a line
    double duration = 0;           // the container's, ffprobe
    double video_duration = 0;     // the picture stream's, ffprobe
    double audio_duration = 0;     // the sound stream's, ffprobe
    std::string decode_errors;     // ffmpeg -v error -xerror ... -f null -: empty when clean
    double mi_duration = 0;        // mediainfo's general duration, seconds
    std::string mi_video, mi_audio; // mediainfo's formats ("AVC", "AAC")
    std::string atoms;             // AtomicParsley's box tree (-T)
    // Why the clip does not play as a camera clip must (H.264, AAC and the "gps " track, decoded
    // without an error, mediainfo agreeing, its boxes running back to back to its last byte as
    // AtomicParsley walks them): empty when it does.
    std::vector<std::string> problems;
};

// AtomicParsley's walk of a movie's box tree (-T); an AVI's RIFF chunks walked alike (ok: they run
// back to back to the file's last byte, each list's chunks inside it). The tool refuses QuickTime files by their brand
// alone, so a file of brand "qt  " is walked as a copy whose ftyp brands read "isom", every other
// byte the same. ok: the tool succeeded and the top-level boxes it found run back to back from the
// first byte to the file's last (a box whose size is off by a few bytes ends the list early; the
// players read past such a box without a word).
struct atom_walk {
    std::string tree;
    bool ok = false;
};
atom_walk walk_atoms(const std::string& file);

// Copies every .MP4 and .AVI of the card image (mcopy -s of its DCIM folder) into out_dir; the copies'
// paths in the order of their card paths. Empty when the card holds none or cannot be read.
std::vector<std::string> list_clips(const std::string& card_image, const std::string& out_dir);

// Reads one clip (a host file) with ffprobe, ffmpeg, mediainfo and AtomicParsley.
clip_report check_clip(const std::string& file);

// Pictures of the clip that its decoding writes besides: its first picture stream through the
// filter chain (ffmpeg's -vf words), each picture the chain lets through to the file pattern
// (image2's, "s%04d.png"), in their own times. A test that wants pictures from all over a clip
// so decodes it once, not twice.
struct pictures_out {
    std::string filters;
    std::string pattern;
};
// The same reading, the clip's pictures written as it is decoded (never a report kept from before).
clip_report check_clip(const std::string& file, const pictures_out& also);

// A clip's sync samples beside its IDR pictures, both as 0-based sample numbers of the video track
// (decode order): the sync samples as ffprobe's demuxer reads the stss box (its trace of the
// index it builds: ffprobe's packet flags come from its H.264 parser, which flags every I
// picture), the IDR pictures and the other I pictures from the NAL units of the track's samples
// (ffmpeg -c copy to Annex B, one access unit a delimiter).
struct sync_report {
    std::vector<int> sync_samples;
    std::vector<int> idr_pictures;
    std::vector<int> other_i_pictures; // I pictures that are no IDR
    int samples = 0;
    std::string error; // why the clip could not be read so; empty when it was
};
sync_report check_sync(const std::string& file);

// fsck.fat -n on the card image: empty when clean, else what fsck.fat said.
std::string check_card(const std::string& card_image);

} // namespace camtest
