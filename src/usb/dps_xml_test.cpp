// DPS documents: the writer's exact text and its validity by xmllint, the check before writing,
// the strict parser over good and bad printer documents, and the camera's value tables.
#include <gtest/gtest.h>

#include <cstdio>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "sim/kernel/harness.h"
#include "src/comsvc/comsvc.h"
#include "src/usb/dps_record.h"
#include "src/usb/pd_port.h"

namespace {

// Tests the DPS writer and parser against each other's formats and against literal documents.
// on_camera runs a test body in a simulated task with comsvc started; inside it records are built
// by hand, written with dps_xml_write and compared as exact text, or documents are parsed and the
// status, kind and fields of the record compared. Most of the rules stand in tables of cases, each
// naming one input and the status it must give. Records are released by the test that made or
// parsed them, while written text lives in a work buffer that all writes share.
const std::string HEAD = "<?xml version=\"1.0\"?>\r\n<dps xmlns=\"http://www.cipa.jp/dps/schema/\">\r\n";
const std::string TAIL = "</dps>\r\n";

// Runs the body on a machine with the PictBridge memory, the work buffer given back after.
void on_camera(const std::function<void()>& body)
{
    sim::run_in_task([&] {
        comsvc_init();
        body();
        // An ASSERT that fails inside body returns from body alone, so the buffer is still given
        // back and the next test starts afresh.
        pd_work_buffer_release();
    });
}

// False also when the command cannot be started or xmllint is not installed, so the tests need it
// on the host. The document goes in by its length through standard input, and its exit status is
// the answer.
bool xmllint_accepts(const std::string& doc)
{
    FILE* p = ::popen("xmllint --noout - > /dev/null 2>&1", "w");
    if (!p)
        return false;
    std::fwrite(doc.data(), 1, doc.size(), p);
    return ::pclose(p) == 0;
}

// The cast is unchecked: kind must be one for which dps_record_new makes a T.
template <typename T>
T* make(uint16_t kind)
{
    return static_cast<T*>(dps_record_new(kind));
}

// Copies the text out by its length, so the string stays good after the next write reuses the
// buffer. On failure it is empty, which can never equal an expected document.
std::string write(const dps_record_t* r, int* status, dps_item_t item = DPS_QUALITY,
                  const dps_capability_t* caps = nullptr)
{
    dps_text_t out;
    *status = dps_xml_write(r, item, caps, &out);
    return *status == 0 ? std::string(out.text, out.length) : std::string();
}

// No length check: s and its terminator must fit the field.
void set_text(char* field, const char* s) { std::strcpy(field, s); }

// One block of n entries; once assigned to a job's infos it goes with that record's release.
dps_print_info_t* infos(uint32_t n)
{
    return static_cast<dps_print_info_t*>(dps_part_new(n * sizeof(dps_print_info_t)));
}

TEST(dps_xml, writer_documents_exact_and_well_formed)
{
    on_camera([] {
        int st = 0;
        // The requests the engine sends, each exactly as the printer gets it.
        dps_record_t* dev = dps_record_new(DPS_GET_DEVICE_STATUS);
        // An operation without content is written as one self-closed tag. The comparison is byte
        // for byte, tabs and CR LF included.
        EXPECT_EQ(write(dev, &st), HEAD + "\t<input>\r\n\t\t<getDeviceStatus/>\r\n\t</input>\r\n" + TAIL);
        dps_record_release(dev);

        auto* cfg = make<dps_config_rec_t>(DPS_CONFIGURE_PRINT_SERVICE);
        cfg->versions = static_cast<dps_version_t*>(dps_part_new(2 * sizeof(dps_version_t)));
        // Versions are written in list order with a single space between them.
        cfg->version_count = 2;
        set_text(cfg->versions[0].text, "1.1");
        set_text(cfg->versions[1].text, "1.0");
        set_text(cfg->vendor_name, "Tavrolinx");
        set_text(cfg->product_name, "DC & Co <1>");
        EXPECT_EQ(write(cfg, &st), HEAD + "\t<input>\r\n\t\t<configurePrintService>\r\n"
                                          "\t\t\t<dpsVersions>1.1 1.0</dpsVersions>\r\n"
                                          "\t\t\t<vendorName>Tavrolinx</vendorName>\r\n"
                                          "\t\t\t<productName>DC & Co <1></productName>\r\n"
                                          "\t\t</configurePrintService>\r\n\t</input>\r\n" + TAIL);
        set_text(cfg->product_name, "DC1");
        // The text above had no serialNo element because the field was empty; setting it brings
        // the optional element into the document that xmllint sees.
        set_text(cfg->serial_no, "0001");
        EXPECT_TRUE(xmllint_accepts(write(cfg, &st)));
        dps_record_release(cfg);

        auto* cap = make<dps_capability_t>(DPS_GET_CAPABILITY);
        // 8 bytes for two 32-bit values.
        cap->lists[DPS_PAPER_SIZE].values = static_cast<uint32_t*>(dps_part_new(8));
        cap->lists[DPS_PAPER_SIZE].count = 2;
        cap->lists[DPS_PAPER_SIZE].values[0] = 0x51000000;
        cap->lists[DPS_PAPER_SIZE].values[1] = 0x51010000;
        for (int k = 0; k < 2; k++) {
            cap->keyed[k].entries = static_cast<dps_keyed_entry_t*>(dps_part_new(sizeof(dps_keyed_entry_t)));
            cap->keyed[k].count = 1;
            // This is the value expected in the paperSize attribute below. It differs from the
            // first paper size in the list, so the two cannot be confused.
            cap->keyed[k].entries[0].paper_size = 0x51010000;
        }
        for (int i = 0; i < DPS_ITEM_COUNT; i++) {
            const std::string doc = write(cap, &st, dps_item_t(i));
            ASSERT_EQ(st, 0) << i;
            EXPECT_TRUE(xmllint_accepts(doc)) << doc;
            // Items from DPS_PAPER_TYPE on are keyed by paper size and are asked for with the
            // attribute; those before it are asked for by a bare tag.
            const std::string item = std::string(dps_item_name(dps_item_t(i))) +
                                     (i >= DPS_PAPER_TYPE ? " paperSize=\"51010000\"" : "");
            EXPECT_EQ(doc, HEAD + "\t<input>\r\n\t\t<getCapability>\r\n\t\t\t<capability>\r\n\t\t\t\t<" + item +
                               "/>\r\n\t\t\t</capability>\r\n\t\t</getCapability>\r\n\t</input>\r\n" + TAIL);
        }
        dps_record_release(cap);

        auto* abort = make<dps_abort_job_t>(DPS_ABORT_JOB);
        abort->abort_style = 0x90010000;
        // The indentation is part of the exact text: abortStyle stands at four tabs under a parent
        // at two.
        EXPECT_EQ(write(abort, &st), HEAD + "\t<input>\r\n\t\t<abortJob>\r\n\t\t\t\t<abortStyle>90010000</abortStyle>\r\n"
                                            "\t\t</abortJob>\r\n\t</input>\r\n" + TAIL);
        dps_record_release(abort);

        for (uint16_t op : {DPS_GET_JOB_STATUS, DPS_CONTINUE_JOB}) {
            dps_record_t* r = dps_record_new(op);
            EXPECT_TRUE(xmllint_accepts(write(r, &st))) << op;
            dps_record_release(r);
        }

        // Answers to the printer's requests.
        auto* fid = make<dps_file_id_t>(DPS_GET_FILE_ID | DPS_OUTPUT);
        fid->result = DPS_RESULT_OK;
        // Shows the number format: 0x2A is written as 0000002A, eight digits with leading zeros
        // and capital letters.
        fid->file_id = 0x2A;
        EXPECT_EQ(write(fid, &st), HEAD + "\t<output>\r\n\t\t<result>10000000</result>\r\n\t\t<getFileID>\r\n"
                                          "\t\t\t<fileID>0000002A</fileID>\r\n\t\t</getFileID>\r\n\t</output>\r\n" + TAIL);
        dps_record_release(fid);
        for (uint16_t op : {DPS_NOTIFY_JOB_STATUS, DPS_NOTIFY_DEVICE_STATUS, DPS_BARE_RESULT}) {
            dps_record_t* r = dps_record_new(op | DPS_OUTPUT);
            r->result = 0x10020002;
            const std::string doc = write(r, &st);
            EXPECT_TRUE(xmllint_accepts(doc)) << doc;
            EXPECT_NE(doc.find("<result>10020002</result>"), std::string::npos);
            // One comparison covers both sides: the two notify answers must name their operation
            // after the result, and the bare result must not.
            EXPECT_EQ(doc.find("notify") != std::string::npos, op != DPS_BARE_RESULT);
            dps_record_release(r);
        }
    });
}

TEST(dps_xml, start_job_texts_and_growing_buffer)
{
    on_camera([] {
        int st = 0;
        auto* job = make<dps_start_job_t>(DPS_START_JOB);
        job->infos = infos(1);
        job->info_count = 1;
        // Only the file id is set, so the expected text shows what is left out by default: copies,
        // date, cropping and DPOF elements, and an empty jobConfig closed in its own tag.
        job->infos[0].file_id = 2;
        EXPECT_EQ(write(job, &st), HEAD + "\t<input>\r\n\t\t<startJob>\r\n\t\t\t<jobConfig/>\r\n\t\t\t<printInfo>\r\n"
                                          "\t\t\t\t<fileID>00000002</fileID>\r\n\t\t\t</printInfo>\r\n"
                                          "\t\t</startJob>\r\n\t</input>\r\n" + TAIL);
        dps_record_release(job);

        // 200 pictures: far more than the first 1024 bytes hold.
        job = make<dps_start_job_t>(DPS_START_JOB);
        // With these settings the date, the DPOF fields and the cropping areas of the single
        // pictures are written as well.
        job->job[DPS_FILE_TYPE] = DPS_FILE_TYPE_DPOF;
        job->job[DPS_DATE_PRINT] = DPS_DATE_ON;
        job->job[DPS_CROPPING] = 0x59000000;
        job->info_count = 200;
        job->infos = infos(200);
        for (uint32_t i = 0; i < 200; i++) {
            dps_print_info_t& e = job->infos[i];
            e.file_id = 2 + i;
            // Gives 0, 1, 2, 0, 1, 2 and so on. The first picture has 0 and its expected text
            // below has no copies element.
            e.copies = uint16_t(i % 3);
            // The date has 10 characters and needs 11 bytes with its terminator.
            e.date = static_cast<char*>(dps_part_new(12));
            set_text(e.date, "2026/12/17");
            e.crop = static_cast<dps_crop_t*>(dps_part_new(sizeof(dps_crop_t)));
            e.crop->width = uint16_t(i);  // the first has no area: not written under the default
            e.dpof = static_cast<dps_dpof_t*>(dps_part_new(sizeof(dps_dpof_t)));
            e.dpof->prt_pid = uint16_t(1 + i);
            set_text(e.dpof->file_path, "../DCIM/100MEDIA/TAVO0001.JPG");
        }
        dps_text_t out;
        ASSERT_EQ(dps_xml_write(job, DPS_QUALITY, nullptr, &out), 0);
        const std::string doc(out.text, out.length);
        uint8_t* buf = nullptr;
        uint32_t size = 0;
        // Asked for 0 bytes, which serves here to learn the size of the buffer the write has left.
        ASSERT_EQ(pd_work_buffer_get(0, &buf, &size), 0u);
        // 1024 doubled until the text and its terminator fit, and no further.
        EXPECT_GT(out.length, 16384u);
        // True for powers of two alone. With the text over 16384 bytes, the buffer must then be at
        // least 32768.
        EXPECT_EQ(size & (size - 1), 0u);
        EXPECT_LT(out.length, size);
        // The lower bound on the text: half the buffer could not have held much less, so a
        // needless extra doubling shows up here.
        EXPECT_GE(out.length, size / 2 - 1);
        EXPECT_TRUE(xmllint_accepts(doc));
        size_t n = 0;
        // The closing tag has a slash after its '<' and does not match, so each picture counts
        // once.
        for (size_t at = doc.find("<printInfo>"); at != std::string::npos; at = doc.find("<printInfo>", at + 1))
            n++;
        EXPECT_EQ(n, 200u);
        EXPECT_NE(doc.find("\t\t\t<jobConfig>\r\n\t\t\t\t<fileType>53180000</fileType>\r\n\t\t\t\t<datePrint>54020000"
                           "</datePrint>\r\n\t\t\t\t<cropping>59000000</cropping>\r\n\t\t\t</jobConfig>\r\n"),
                  std::string::npos);
        // Picture 0 in full: file id 2, no copies, no croppingArea since its area is empty, and
        // prtPID 001 from 1 + i.
        EXPECT_NE(doc.find("\t\t\t<printInfo>\r\n\t\t\t\t<fileID>00000002</fileID>\r\n\t\t\t\t<date>2026/12/17</date>\r\n"
                           "\t\t\t\t<prtPID>001</prtPID>\r\n\t\t\t\t<filePath>../DCIM/100MEDIA/TAVO0001.JPG</filePath>\r\n"
                           "\t\t\t</printInfo>"),
                  std::string::npos);
        // Picture 1 is the first with an area: width 1 is the third of the four numbers, and the
        // area comes before the file id, here 3.
        EXPECT_NE(doc.find("<croppingArea>0000 0000 0001 0000</croppingArea>\r\n\t\t\t\t<fileID>00000003</fileID>"),
                  std::string::npos);
        // From picture 2, where i % 3 is 2.
        EXPECT_NE(doc.find("<copies>002</copies>"), std::string::npos);
        dps_record_release(job);
    });
}

// Around every size the buffer steps through: the text and its terminator always fit, and the
// buffer is the first doubling of 1024 bytes that holds them.
TEST(dps_xml, buffer_sizes_at_the_edges)
{
    on_camera([] {
        constexpr uint32_t most = 12;
        std::vector<std::string> dates(most);
        int edges = 0;
        // n print infos set the coarse length and t date characters, at most 24 to an info, the
        // fine one, so the lengths move in small steps across the buffer's limits.
        for (uint32_t n = 1; n <= most; n++)
            for (uint32_t t = 0; t <= 24 * n; t++) {
                auto* job = make<dps_start_job_t>(DPS_START_JOB);
                job->job[DPS_DATE_PRINT] = DPS_DATE_ON;
                job->info_count = n;
                job->infos = infos(n);
                for (uint32_t i = 0; i < n; i++) {
                    // Fills the dates in order. With t = 30 info 0 gets 24, info 1 gets 6 and info
                    // 2 gets 0. The inner min keeps the unsigned subtraction from wrapping once 24
                    // * i passes t.
                    const uint32_t d = std::min(24u, t - std::min(t, 24 * i));
                    job->infos[i].file_id = 1 + i;
                    // 24 characters and a terminator. memset writes no terminator, so the test
                    // relies on dps_part_new giving zeroed memory.
                    job->infos[i].date = static_cast<char*>(dps_part_new(25));
                    std::memset(job->infos[i].date, '1', d);
                }
                dps_text_t out;
                ASSERT_EQ(dps_xml_write(job, DPS_QUALITY, nullptr, &out), 0);
                uint8_t* buf = nullptr;
                uint32_t size = 0;
                pd_work_buffer_get(0, &buf, &size);
                pd_work_buffer_release();  // each write starts again from 1024 bytes
                ASSERT_LT(out.length, size) << n << " " << t;
                EXPECT_EQ(out.text[out.length], 0);
                if (size > DPS_XML_FIRST_OUT) {
                    // Same as out.length >= size / 2: half the buffer was too small for the text
                    // and its terminator. A text of 1024 needs 1025 bytes, so 2048 is right for
                    // it, while 1023 must stay at 1024.
                    EXPECT_GE(out.length + 1, size / 2 + 1) << "grown further than needed";
                }
                // 1023 is the longest text that fits 1024 bytes with its terminator and 1024 the
                // first that does not. The condition adds 0 or 1.
                edges += out.length == 1023 || out.length == 1024;
                dps_record_release(job);
            }
        EXPECT_GE(edges, 2) << "the documents reach both sides of 1024 bytes";
    });
}

// The check before writing: one base record of each kind, one fault each.
TEST(dps_xml, check_before_writing)
{
    on_camera([] {
        // make is a function, so that each case gets a fresh record, which the loop releases. item
        // matters for getCapability, which asks for one item at a time, and with_caps has the job
        // checked against the printer's lists below.
        struct Case {
            const char* name;
            int want;
            std::function<dps_record_t*()> make;
            dps_item_t item = DPS_QUALITY;
            bool with_caps = false;
        };
        const auto config = [](const std::vector<const char*>& versions, const char* vendor) {
            auto* r = make<dps_config_rec_t>(DPS_CONFIGURE_PRINT_SERVICE);
            // One more than needed, so that the case without versions still asks for a block of
            // nonzero size.
            r->versions = static_cast<dps_version_t*>(dps_part_new((versions.size() + 1) * sizeof(dps_version_t)));
            r->version_count = uint16_t(versions.size());
            for (size_t i = 0; i < versions.size(); i++)
                set_text(r->versions[i].text, versions[i]);
            set_text(r->vendor_name, vendor);
            set_text(r->product_name, "P");
            return static_cast<dps_record_t*>(r);
        };
        // Starts from a job that passes by itself, as "job ok" shows; edit then makes the one
        // change that the case is about.
        const auto job = [](std::function<void(dps_start_job_t*)> edit) {
            auto* r = make<dps_start_job_t>(DPS_START_JOB);
            r->infos = infos(1);
            r->info_count = 1;
            r->infos[0].file_id = 5;
            edit(r);
            return static_cast<dps_record_t*>(r);
        };
        const auto answer = [](uint16_t op, uint32_t result) {
            dps_record_t* r = dps_record_new(op | DPS_OUTPUT);
            r->result = result;
            return r;
        };
        // -198 stands for a bad value in the record, -200 for something unsupported, -300 for a
        // kind out of range and -100 for no record. Near pairs mark the limits: result 10028000
        // passes but 10000001 does not, and a low half of 0021 is good for a fixed size but not
        // for a quality.
        const std::vector<Case> cases = {
            {"no record", -100, [] { return nullptr; }},
            {"config ok", 0, [&] { return config({"1.1", "1.0"}, "V"); }},
            {"config without 1.0", -198, [&] { return config({"1.1"}, "V"); }},
            {"config no versions", -198, [&] { return config({}, "V"); }},
            {"config repeated version", -198, [&] { return config({"1.1", "1.1", "1.0"}, "V"); }},
            {"config bad version form", -198, [&] { return config({"1.a", "1.0"}, "V"); }},
            {"config after 1.0 unchecked", 0, [&] { return config({"1.0", "x"}, "V"); }},
            {"config empty vendor", -198, [&] { return config({"1.0"}, ""); }},
            {"config vendor not printable", -198, [&] { return config({"1.0"}, "V\t"); }},
            {"answer bad result", -198, [&] { return answer(DPS_BARE_RESULT, 0x10040000); }},
            {"answer vendor reason", 0, [&] { return answer(DPS_BARE_RESULT, 0x10028000); }},
            {"answer low half on ok", -198, [&] { return answer(DPS_BARE_RESULT, 0x10000001); }},
            {"file id 0 with ok", -198, [&] { return answer(DPS_GET_FILE_ID, DPS_RESULT_OK); }},
            {"kind out of range", -300, [&] { return answer(0x200 | DPS_GET_JOB_STATUS, DPS_RESULT_OK); }},
            {"no writer for notify request", -200, [&] { return dps_record_new(DPS_NOTIFY_JOB_STATUS); }},
            {"abort style out of range", -198,
             [&] {
                 auto* r = make<dps_abort_job_t>(DPS_ABORT_JOB);
                 // The abort style written in the first test, 90010000, is good; this is the next
                 // value up.
                 r->abort_style = 0x90020000;
                 return r;
             }},
            {"capability paperTypes without sizes", -198, [&] { return dps_record_new(DPS_GET_CAPABILITY); },
             DPS_PAPER_TYPE},
            {"job ok", 0, [&] { return job([](dps_start_job_t*) {}); }},
            {"job quality out of range", -198, [&] { return job([](dps_start_job_t* r) { r->job[DPS_QUALITY] = 0x50040000; }); }},
            {"job fixed size small low half", 0,
             [&] { return job([](dps_start_job_t* r) { r->job[DPS_FIXED_SIZE] = 0x58010021; }); }},
            {"job quality small low half", -198,
             [&] { return job([](dps_start_job_t* r) { r->job[DPS_QUALITY] = 0x50010021; }); }},
            {"job layout with fixed size", -198,
             [&] {
                 // A layout and a fixed size exclude each other within one job.
                 return job([](dps_start_job_t* r) {
                     r->job[DPS_LAYOUT] = 0x57010000;
                     r->job[DPS_FIXED_SIZE] = 0x58010000;
                 });
             }},
            {"job without print infos", -198, [&] { return job([](dps_start_job_t* r) { r->infos = nullptr; }); }},
            {"job file id 0", -198, [&] { return job([](dps_start_job_t* r) { r->infos[0].file_id = 0; }); }},
            {"job 1000 copies", -198, [&] { return job([](dps_start_job_t* r) { r->infos[0].copies = 1000; }); }},
            {"job DPOF path not DCF", -198,
             [&] {
                 return job([](dps_start_job_t* r) {
                     // File type and prt_pid are good, so the path is what fails: it starts in
                     // DCIM but climbs out again.
                     r->job[DPS_FILE_TYPE] = DPS_FILE_TYPE_DPOF;
                     r->infos[0].dpof = static_cast<dps_dpof_t*>(dps_part_new(sizeof(dps_dpof_t)));
                     r->infos[0].dpof->prt_pid = 1;
                     set_text(r->infos[0].dpof->file_path, "../DCIM/../MISC/AUTPRINT.MRK");
                 });
             }},
            {"job quality the printer lacks", -200,
             [&] { return job([](dps_start_job_t* r) { r->job[DPS_QUALITY] = 0x50020000; }); }, DPS_QUALITY, true},
            {"job quality the printer lists", 0,
             [&] { return job([](dps_start_job_t* r) { r->job[DPS_QUALITY] = 0x50010000; }); }, DPS_QUALITY, true},
            {"job file type always accepted", 0,
             [&] { return job([](dps_start_job_t* r) { r->job[DPS_FILE_TYPE] = 0x53010000; }); }, DPS_QUALITY, true},
            {"job paper type none listed", -200,
             [&] { return job([](dps_start_job_t* r) { r->job[DPS_PAPER_TYPE] = 0x52010000; }); }, DPS_QUALITY, true},
            {"job paper type default none listed", 0,
             [&] { return job([](dps_start_job_t* r) { r->job[DPS_PAPER_TYPE] = 0x52000000; }); }, DPS_QUALITY, true},
            {"job layout of another paper size", -200,
             [&] {
                 // The printer has layout 57020000 for paper 51010000 alone. The paper size asked
                 // for here is listed too, so it is the pair that is refused; the next case asks
                 // for the same layout on the right paper and passes.
                 return job([](dps_start_job_t* r) {
                     r->job[DPS_PAPER_SIZE] = 0x51000000;
                     r->job[DPS_LAYOUT] = 0x57020000;
                 });
             },
             DPS_QUALITY, true},
            {"job layout of its paper size", 0,
             [&] {
                 return job([](dps_start_job_t* r) {
                     r->job[DPS_PAPER_SIZE] = 0x51010000;
                     r->job[DPS_LAYOUT] = 0x57020000;
                 });
             },
             DPS_QUALITY, true},
        };
        // The printer: qualities 50010000 only; layouts 57020000 on paper 51010000.
        auto* caps = make<dps_capability_t>(DPS_GET_CAPABILITY | DPS_OUTPUT);
        // File types and paper types are left without values. A paper type other than the default
        // 52000000 is then refused, while a file type passes without being listed.
        caps->lists[DPS_QUALITY].values = static_cast<uint32_t*>(dps_part_new(4));
        caps->lists[DPS_QUALITY].values[0] = 0x50010000;
        caps->lists[DPS_QUALITY].count = 1;
        caps->lists[DPS_PAPER_SIZE].values = static_cast<uint32_t*>(dps_part_new(8));
        caps->lists[DPS_PAPER_SIZE].values[0] = 0x51000000;
        caps->lists[DPS_PAPER_SIZE].values[1] = 0x51010000;
        caps->lists[DPS_PAPER_SIZE].count = 2;
        // Keyed lists are indexed from the first keyed item, DPS_PAPER_TYPE, and not by the item
        // number itself.
        dps_keyed_list_t& lay = caps->keyed[DPS_LAYOUT - DPS_PAPER_TYPE];
        lay.entries = static_cast<dps_keyed_entry_t*>(dps_part_new(sizeof(dps_keyed_entry_t)));
        lay.count = 1;
        // Fields in order: the count, the values, the paper size they belong to.
        lay.entries[0] = {1, static_cast<uint32_t*>(dps_part_new(4)), 0x51010000};
        lay.entries[0].values[0] = 0x57020000;
        for (const Case& c : cases) {
            dps_record_t* r = c.make();
            // Starts with a text that is not null, so that the check below proves that a failed
            // write clears it.
            dps_text_t out{"x", 1};
            EXPECT_EQ(dps_xml_write(r, c.item, c.with_caps ? caps : nullptr, &out), c.want) << c.name;
            if (c.want) {
                EXPECT_EQ(out.text, nullptr) << c.name << ": nothing written";
            }
            // r is null in the "no record" case, so this also needs a release that takes null.
            dps_record_release(r);
        }
        dps_record_release(caps);
    });
}

// The body goes in as it stands, so cases can put malformed content inside a good envelope.
std::string doc(const std::string& env, const std::string& body)
{
    return HEAD + "\t<" + env + ">\r\n" + body + "\t</" + env + ">\r\n" + TAIL;
}
// The envelope of a printer's answer, with the OK result already in place; an empty body makes it
// a bare result.
std::string answer(const std::string& body) { return doc("output", "\t\t<result>10000000</result>\r\n" + body); }

// All seven children, the optional ones included, each with a different leading byte so that
// mixed-up fields can be told apart.
const std::string DEVICE_STATUS =
    "<getDeviceStatus><dpsPrintServiceStatus>70000000</dpsPrintServiceStatus><jobEndReason>71000000"
    "</jobEndReason><errorStatus>72000000</errorStatus><errorReason>73000000</errorReason>"
    "<disconnectEnable>74010000</disconnectEnable><capabilityChanged>75000000</capabilityChanged>"
    "<newJobOK>76010000</newJobOK></getDeviceStatus>";

TEST(dps_xml, parser_over_printer_documents)
{
    // vendorSpecificVersion stands before productName here, as the parser takes the children in
    // any order.
    const std::string config =
        "<configurePrintService><printServiceAvailable>30010000</printServiceAvailable>"
        "<dpsVersions>1.0 1.1</dpsVersions><vendorName>Printer Co</vendorName>"
        "<vendorSpecificVersion>2.0</vendorSpecificVersion><productName>P-1</productName>"
        "<serialNo>S1</serialNo></configurePrintService>";
    // The comment of 1100 characters alone takes the document over the input limit. It is refused
    // by its length before anything is read, though its content is otherwise good.
    std::string long_doc = answer("<!--" + std::string(1100, 'x') + "-->" + DEVICE_STATUS);
    // A failure with a nonzero kind means the operation was known and its record is returned
    // partly filled. With kind 0 the parser gave up earlier, in the declaration, the envelope or
    // the result.
    struct Case {
        const char* name;
        std::string text;
        int want;
        uint16_t kind;  // of the record returned (0: none)
    };
    // In the encoding case substr(23) drops the usual first line, 21 characters and CR LF, so that
    // the other declaration takes its place. getThumb is a known operation without a parser and
    // gives a bare record, not its own kind.
    const std::vector<Case> cases = {
        {"device status", answer(DEVICE_STATUS), 0, DPS_GET_DEVICE_STATUS | DPS_OUTPUT},
        {"config", answer(config), 0, DPS_CONFIGURE_PRINT_SERVICE | DPS_OUTPUT},
        {"bare result", answer(""), 0, DPS_BARE_RESULT | DPS_OUTPUT},
        {"comment before any tag", "<!-- hello -->" + answer("<startJob/>"), 0, DPS_START_JOB | DPS_OUTPUT},
        {"comment without end", "<!-- hello" + answer("<startJob/>"), -1, 0},
        {"start job opened and closed", answer("<startJob>\r\n</startJob>"), 0, DPS_START_JOB | DPS_OUTPUT},
        {"start job with a child", answer("<startJob><fileID>00000001</fileID></startJob>"), -199,
         DPS_START_JOB | DPS_OUTPUT},
        {"capability", answer("<getCapability><capability><qualities>50000000 50010000</qualities></capability>"
                              "</getCapability>"),
         0, DPS_GET_CAPABILITY | DPS_OUTPUT},
        {"capability keyed empty", answer("<getCapability><capability><layouts paperSize=\"51010000\"/>"
                                          "</capability></getCapability>"),
         0, DPS_GET_CAPABILITY | DPS_OUTPUT},
        {"capability empty simple", answer("<getCapability><capability><qualities></qualities></capability>"
                                           "</getCapability>"),
         -198, DPS_GET_CAPABILITY | DPS_OUTPUT},
        {"capability two items", answer("<getCapability><capability><qualities>50000000</qualities>"
                                        "<croppings>59000000</croppings></capability></getCapability>"),
         -199, DPS_GET_CAPABILITY | DPS_OUTPUT},
        {"job status", answer("<getJobStatus><prtPID>001</prtPID><filePath>../DCIM/100MEDIA/TAVO0001.JPG</filePath>"
                              "<copyID>002</copyID><progress>001/003</progress></getJobStatus>"),
         0, DPS_GET_JOB_STATUS | DPS_OUTPUT},
        {"job status images with prtPID", answer("<getJobStatus><prtPID>001</prtPID><progress>001/003</progress>"
                                                 "<imagesPrinted>001</imagesPrinted></getJobStatus>"),
         -200, DPS_GET_JOB_STATUS | DPS_OUTPUT},
        {"job status without progress", answer("<getJobStatus><imagesPrinted>001</imagesPrinted></getJobStatus>"),
         -197, DPS_GET_JOB_STATUS | DPS_OUTPUT},
        {"notify job status", doc("input", "<notifyJobStatus><progress>002/002</progress>"
                                           "<imagesPrinted>002</imagesPrinted></notifyJobStatus>"),
         0, DPS_NOTIFY_JOB_STATUS},
        {"file id request", doc("input", "<getFileID><basePathID>00000001</basePathID>"
                                         "<filePath>../DCIM/100MEDIA/TAVO0001.JPG</filePath></getFileID>"),
         0, DPS_GET_FILE_ID},
        {"file id request with fileID", doc("input", "<getFileID><basePathID>00000001</basePathID><filePath>a</filePath>"
                                                     "<fileID>00000002</fileID></getFileID>"),
         -199, DPS_GET_FILE_ID},
        {"file id path too long", doc("input", "<getFileID><basePathID>00000001</basePathID><filePath>" +
                                                   std::string(31, 'a') + "</filePath></getFileID>"),
         -196, DPS_GET_FILE_ID},
        {"missing newJobOK", answer("<getDeviceStatus><dpsPrintServiceStatus>70000000</dpsPrintServiceStatus>"
                                    "<errorStatus>72000000</errorStatus><errorReason>73000000</errorReason>"
                                    "</getDeviceStatus>"),
         -197, DPS_GET_DEVICE_STATUS | DPS_OUTPUT},
        {"repeated child", answer("<getDeviceStatus><newJobOK>76010000</newJobOK><newJobOK>76010000</newJobOK>"
                                  "</getDeviceStatus>"),
         -197, DPS_GET_DEVICE_STATUS | DPS_OUTPUT},
        {"bad value", answer("<getDeviceStatus><newJobOK>7601000G</newJobOK></getDeviceStatus>"), -198,
         DPS_GET_DEVICE_STATUS | DPS_OUTPUT},
        {"result of 7 digits", doc("output", "<result>1000000</result>"), -198, 0},
        {"unknown element", answer("<getDeviceStatus><colour>1</colour></getDeviceStatus>"), -199,
         DPS_GET_DEVICE_STATUS | DPS_OUTPUT},
        {"known element out of place", answer("<getDeviceStatus><vendorName>x</vendorName></getDeviceStatus>"), -199,
         DPS_GET_DEVICE_STATUS | DPS_OUTPUT},
        {"config missing productName", answer("<configurePrintService><printServiceAvailable>30010000"
                                              "</printServiceAvailable><dpsVersions>1.0</dpsVersions>"
                                              "<vendorName>V</vendorName></configurePrintService>"),
         -197, DPS_CONFIGURE_PRINT_SERVICE | DPS_OUTPUT},
        {"config long version", answer("<configurePrintService><dpsVersions>1.000000000</dpsVersions>"
                                       "</configurePrintService>"),
         -196, DPS_CONFIGURE_PRINT_SERVICE | DPS_OUTPUT},
        {"operation without parser", doc("input", "<getThumb/>"), -200, DPS_BARE_RESULT},
        {"declaration with encoding", "<?xml version=\"1.0\" encoding=\"UTF-8\"?>" + answer("").substr(23), -300, 0},
        {"other namespace", "<?xml version=\"1.0\"?>\r\n<dps xmlns=\"urn:x\">\r\n<input><getThumb/></input></dps>",
         -300, 0},
        {"not XML", "hello printer", -300, 0},
        {"empty", "", -300, 0},
        {"over 1024 bytes", long_doc, -196, 0},
    };
    on_camera([&] {
        for (const Case& c : cases) {
            dps_record_t* r = nullptr;
            // The length is passed and no terminator counts, which is what lets the cuts below use
            // the same bytes.
            EXPECT_EQ(dps_xml_parse(c.text.data(), uint32_t(c.text.size()), &r), c.want) << c.name;
            EXPECT_EQ(r ? r->kind : 0, c.kind) << c.name;
            // For the cases of kind 0 this releases null, which must report 0 as well.
            EXPECT_EQ(dps_record_release(r), 0) << c.name;
            // Every cut of a good document fails cleanly (no read past the length).
            if (c.want != 0)
                continue;
            // The last cut tried is size - 3, which lacks the '>' of </dps>. From size - 2 on, the
            // document is complete without its line end and would parse.
            for (size_t cut = 0; cut + 2 < c.text.size(); cut++) {  // short of </dps>'s line end
                r = nullptr;
                EXPECT_NE(dps_xml_parse(c.text.data(), uint32_t(cut), &r), 0) << c.name << " cut " << cut;
                // A cut inside the operation leaves a partly built record, so releasing
                // half-filled lists is exercised here too.
                dps_record_release(r);
            }
        }

        // What the good documents hold.
        dps_record_t* r = nullptr;
        std::string text = answer(config);
        ASSERT_EQ(dps_xml_parse(text.data(), uint32_t(text.size()), &r), 0);
        auto* cfg = static_cast<dps_config_rec_t*>(r);
        EXPECT_EQ(cfg->result, DPS_RESULT_OK);
        EXPECT_EQ(cfg->print_service_available, 0x30010000u);
        // ASSERT, because the next check indexes the list and must not run on a shorter one.
        ASSERT_EQ(cfg->version_count, 2);
        EXPECT_STREQ(cfg->versions[1].text, "1.1");
        EXPECT_STREQ(cfg->vendor_name, "Printer Co");
        EXPECT_STREQ(cfg->vendor_specific_version, "2.0");
        EXPECT_STREQ(cfg->serial_no, "S1");
        dps_record_release(r);

        text = answer("<getCapability><capability><paperTypes paperSize=\"51010000\">52000000 52020000</paperTypes>"
                      "</capability></getCapability>");
        ASSERT_EQ(dps_xml_parse(text.data(), uint32_t(text.size()), &r), 0);
        // A reference into the record, good until the release below. paperTypes is the first keyed
        // item, hence index 0.
        const dps_keyed_list_t& k = static_cast<dps_capability_t*>(r)->keyed[0];
        ASSERT_EQ(k.count, 1);
        EXPECT_EQ(k.entries[0].paper_size, 0x51010000u);
        ASSERT_EQ(k.entries[0].count, 2);
        // Two values under one paper size: the list has one entry, and that entry has a count of
        // 2.
        EXPECT_EQ(k.entries[0].values[1], 0x52020000u);
        dps_record_release(r);

        text = answer(DEVICE_STATUS);
        ASSERT_EQ(dps_xml_parse(text.data(), uint32_t(text.size()), &r), 0);
        // newJobOK is the last and disconnectEnable the fifth of the fields that the parser picks
        // by element number, so a shift in that table would show in one of them.
        EXPECT_EQ(static_cast<dps_device_status_t*>(r)->new_job_ok, 0x76010000u);
        EXPECT_EQ(static_cast<dps_device_status_t*>(r)->disconnect_enable, 0x74010000u);
        dps_record_release(r);

        // Without filePath: prtPID or copyID alone is enough for the DPOF part to be made.
        text = answer("<getJobStatus><prtPID>001</prtPID><copyID>002</copyID><progress>004/012</progress>"
                      "</getJobStatus>");
        ASSERT_EQ(dps_xml_parse(text.data(), uint32_t(text.size()), &r), 0);
        auto* js = static_cast<dps_job_status_t*>(r);
        EXPECT_EQ(js->pages_printed, 4);
        EXPECT_EQ(js->pages_total, 12);
        ASSERT_NE(js->dpof, nullptr);
        EXPECT_EQ(js->dpof->copy_id, 2);
        dps_record_release(r);

        // The camera's own answer reads back as it was written.
        auto* fid = make<dps_file_id_t>(DPS_GET_FILE_ID | DPS_OUTPUT);
        fid->result = DPS_RESULT_OK;
        fid->file_id = 7;
        dps_text_t out;
        ASSERT_EQ(dps_xml_write(fid, DPS_QUALITY, nullptr, &out), 0);
        // out is parsed after this release, so the written text must not depend on the record it
        // came from.
        dps_record_release(fid);
        // A getFileID answer has no parser input side of its own; its envelope and result do parse.
        ASSERT_EQ(dps_xml_parse(out.text, out.length, &r), -199);
        // The result is stored before parse_file_id meets the fileID child, which it refuses with
        // -199, so it can be read from the failed record.
        EXPECT_EQ(r->result, DPS_RESULT_OK);
        dps_record_release(r);
    });
}

TEST(dps_xml, value_tables)
{
    // count and last pin the length and the end of each table; the values between are not
    // compared.
    struct Case {
        dps_item_t item;
        size_t count;
        uint32_t last;
    };
    const Case cases[] = {
        {DPS_QUALITY, 4, 0x50030000},       {DPS_PAPER_SIZE, 34, 0x51940000}, {DPS_FILE_TYPE, 31, 0x531E0000},
        {DPS_DATE_PRINT, 3, 0x54020000},    {DPS_FILE_NAME_PRINT, 3, 0x55020000},
        {DPS_IMAGE_OPTIMIZE, 3, 0x56020000}, {DPS_FIXED_SIZE, 19, 0x58120000}, {DPS_CROPPING, 3, 0x59020000},
        {DPS_PAPER_TYPE, 4, 0x52030000},    {DPS_LAYOUT, 62, 0x57FF0000},
    };
    for (const Case& c : cases) {
        const uint32_t* v = dps_camera_values(c.item);
        size_t n = 0;
        // The tables end with a 0, so no real value may be 0.
        while (v[n])
            n++;
        EXPECT_EQ(n, c.count) << c.item;
        EXPECT_EQ(v[n - 1], c.last) << c.item;
        EXPECT_TRUE(dps_camera_knows(c.item, c.last));
        // Values step by 0x10000. For the qualities this asks for 50040000 after 50030000; for the
        // layouts, 57FF0000 + 10000 is 58000000, outside the layout range altogether.
        EXPECT_FALSE(dps_camera_knows(c.item, c.last + 0x10000)) << c.item;
    }
    // The n-up layouts end at 60; the index sheet and borderless are known beside them.
    EXPECT_TRUE(dps_camera_knows(DPS_LAYOUT, 0x57FE0000));
    EXPECT_FALSE(dps_camera_knows(DPS_LAYOUT, 0x573C0000));
    EXPECT_TRUE(dps_value_valid(DPS_LAYOUT, 0x57FA0000));
    // The valid layouts are not one unbroken range: 57FA0000 is in, 57FB0000 is out and 57FF0000
    // is in again.
    EXPECT_FALSE(dps_value_valid(DPS_LAYOUT, 0x57FB0000));
    EXPECT_TRUE(dps_value_valid(DPS_LAYOUT, 0x57FF0000));
    EXPECT_TRUE(dps_value_valid(DPS_PAPER_SIZE, 0x51018000));
    EXPECT_FALSE(dps_value_valid(DPS_PAPER_SIZE, 0x51090000));
    // Just below the low half 8000, which passes two lines up: for a paper size a low half counts
    // from 8000 on.
    EXPECT_FALSE(dps_value_valid(DPS_PAPER_SIZE, 0x51017FFF));

    // The second good path has an underscore, and a digit in its extension. The bad ones fail in
    // turn on small letters, a step out of DCIM, backslashes, a fourth extension character, a
    // letter in the folder number and a letter in the file number.
    const std::pair<const char*, bool> paths[] = {
        {"../DCIM/100MEDIA/TAVO0001.JPG", true}, {"../DCIM/100MEDIA/TA_10001.JP1", true},
        {"../DCIM/100media/TAVO0001.JPG", false}, {"../DCIM/../MISC/AUTPRINT.MRK", false},
        {"..\\DCIM\\100MEDIA\\TAVO0001.JPG", false}, {"../DCIM/100MEDIA/TAVO0001.JPGX", false},
        {"../DCIM/10AMEDIA/TAVO0001.JPG", false}, {"../DCIM/100MEDIA/TAVO000A.JPG", false},
    };
    for (const auto& [p, ok] : paths)
        EXPECT_EQ(dps_is_dcf_path(p), ok) << p;

    on_camera([] {
        // The list ends with 0. Six types go in and three formats are expected, so the result may
        // be shorter than the list; the comparison fixes its order as well.
        const uint32_t types[] = {0x53010000, 0x53000000, 0x53090000, 0x53030000, 0x53180000, 0x53FF0000, 0};
        uint16_t* f = nullptr;
        uint16_t n = 0;
        ASSERT_EQ(dps_ptp_formats(types, &f, &n), 0u);
        EXPECT_EQ(std::vector<uint16_t>(f, f + n), (std::vector<uint16_t>{0x3801, 0x3808, 0x3006}));
        // The format list belongs to the caller and goes back by pd_mem_rel, as it is no part of a
        // record.
        pd_mem_rel(f);
    });
}

} // namespace
