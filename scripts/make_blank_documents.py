#!/usr/bin/env python3
"""Builds the three blank office documents that the drop-folder page offers (a word-processing
document of one empty page, a workbook of one empty sheet, a presentation of one empty slide with
eleven slide layouts) as Office Open XML packages, and writes them as Base64 texts into
src/handlers/blank_documents.cpp. The packages are built byte for byte the same on every run.

    python3 scripts/make_blank_documents.py
"""

import base64
import io
import pathlib
import zipfile

ROOT = pathlib.Path(__file__).resolve().parents[1]
OUT = ROOT / "src" / "handlers" / "blank_documents.cpp"

HEAD = '<?xml version="1.0" encoding="UTF-8" standalone="yes"?>\n'
CT = "http://schemas.openxmlformats.org/package/2006/content-types"
PR = "http://schemas.openxmlformats.org/package/2006/relationships"
OR = "http://schemas.openxmlformats.org/officeDocument/2006/relationships"
A = "http://schemas.openxmlformats.org/drawingml/2006/main"
P = "http://schemas.openxmlformats.org/presentationml/2006/main"
W = "http://schemas.openxmlformats.org/wordprocessingml/2006/main"
S = "http://schemas.openxmlformats.org/spreadsheetml/2006/main"
OFFICE = "application/vnd.openxmlformats-officedocument"


def content_types(overrides):
    rows = "".join(f'<Override PartName="{part}" ContentType="{ctype}"/>' for part, ctype in overrides)
    return (
        f'{HEAD}<Types xmlns="{CT}">'
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>'
        '<Default Extension="xml" ContentType="application/xml"/>'
        f"{rows}</Types>"
    )


def rels(items):
    rows = "".join(
        f'<Relationship Id="rId{i}" Type="{kind if kind.startswith("http") else OR + "/" + kind}" Target="{target}"/>'
        for i, (kind, target) in enumerate(items, 1)
    )
    return f'{HEAD}<Relationships xmlns="{PR}">{rows}</Relationships>'


CORE = (
    f'{HEAD}<cp:coreProperties xmlns:cp="http://schemas.openxmlformats.org/package/2006/metadata/core-properties" '
    'xmlns:dc="http://purl.org/dc/elements/1.1/" xmlns:dcterms="http://purl.org/dc/terms/" '
    'xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance"/>'
)
APP = f'{HEAD}<Properties xmlns="{OFFICE.replace("application/vnd.openxmlformats-officedocument", "http://schemas.openxmlformats.org/officeDocument/2006")}/extended-properties"/>'
PROPS_OVERRIDES = [
    ("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml"),
    ("/docProps/app.xml", f"{OFFICE}.extended-properties+xml"),
]
PROPS_RELS = [
    ("http://schemas.openxmlformats.org/package/2006/relationships/metadata/core-properties", "docProps/core.xml"),
    ("extended-properties", "docProps/app.xml"),
]


def package(parts):
    out = io.BytesIO()
    with zipfile.ZipFile(out, "w") as z:
        for name, text in parts:
            info = zipfile.ZipInfo(name, date_time=(1980, 1, 1, 0, 0, 0))
            info.compress_type = zipfile.ZIP_DEFLATED
            info.external_attr = 0o644 << 16
            z.writestr(info, text.encode("utf-8"), compresslevel=9)
    return out.getvalue()


def docx():
    document = (
        f'{HEAD}<w:document xmlns:w="{W}" xmlns:r="{OR}"><w:body><w:p/>'
        '<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>'
        '<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440" w:header="708" w:footer="708" w:gutter="0"/>'
        "</w:sectPr></w:body></w:document>"
    )
    styles = (
        f'{HEAD}<w:styles xmlns:w="{W}"><w:docDefaults><w:rPrDefault><w:rPr>'
        '<w:rFonts w:ascii="Calibri" w:hAnsi="Calibri" w:eastAsia="Calibri" w:cs="Calibri"/>'
        '<w:sz w:val="22"/><w:szCs w:val="22"/><w:lang w:val="en-US"/></w:rPr></w:rPrDefault>'
        '<w:pPrDefault><w:pPr><w:spacing w:after="160" w:line="259" w:lineRule="auto"/></w:pPr></w:pPrDefault>'
        '</w:docDefaults><w:style w:type="paragraph" w:default="1" w:styleId="Normal"><w:name w:val="Normal"/>'
        "<w:qFormat/></w:style></w:styles>"
    )
    settings = (
        f'{HEAD}<w:settings xmlns:w="{W}"><w:defaultTabStop w:val="708"/><w:compat>'
        '<w:compatSetting w:name="compatibilityMode" w:uri="http://schemas.microsoft.com/office/word" w:val="15"/>'
        "</w:compat></w:settings>"
    )
    return package(
        [
            (
                "[Content_Types].xml",
                content_types(
                    [
                        ("/word/document.xml", f"{OFFICE}.wordprocessingml.document.main+xml"),
                        ("/word/styles.xml", f"{OFFICE}.wordprocessingml.styles+xml"),
                        ("/word/settings.xml", f"{OFFICE}.wordprocessingml.settings+xml"),
                    ]
                    + PROPS_OVERRIDES
                ),
            ),
            ("_rels/.rels", rels([("officeDocument", "word/document.xml")] + PROPS_RELS)),
            ("word/document.xml", document),
            ("word/_rels/document.xml.rels", rels([("styles", "styles.xml"), ("settings", "settings.xml")])),
            ("word/styles.xml", styles),
            ("word/settings.xml", settings),
            ("docProps/core.xml", CORE),
            ("docProps/app.xml", APP),
        ]
    )


def xlsx():
    workbook = (
        f'{HEAD}<workbook xmlns="{S}" xmlns:r="{OR}"><bookViews><workbookView/></bookViews>'
        '<sheets><sheet name="Sheet1" sheetId="1" r:id="rId1"/></sheets></workbook>'
    )
    sheet = (
        f'{HEAD}<worksheet xmlns="{S}" xmlns:r="{OR}"><dimension ref="A1"/>'
        '<sheetViews><sheetView tabSelected="1" workbookViewId="0"/></sheetViews>'
        '<sheetFormatPr defaultRowHeight="15"/><sheetData/>'
        '<pageMargins left="0.7" right="0.7" top="0.75" bottom="0.75" header="0.3" footer="0.3"/></worksheet>'
    )
    styles = (
        f'{HEAD}<styleSheet xmlns="{S}">'
        '<fonts count="1"><font><sz val="11"/><name val="Calibri"/><family val="2"/></font></fonts>'
        '<fills count="2"><fill><patternFill patternType="none"/></fill><fill><patternFill patternType="gray125"/></fill></fills>'
        '<borders count="1"><border><left/><right/><top/><bottom/><diagonal/></border></borders>'
        '<cellStyleXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0"/></cellStyleXfs>'
        '<cellXfs count="1"><xf numFmtId="0" fontId="0" fillId="0" borderId="0" xfId="0"/></cellXfs>'
        '<cellStyles count="1"><cellStyle name="Normal" xfId="0" builtinId="0"/></cellStyles>'
        "</styleSheet>"
    )
    return package(
        [
            (
                "[Content_Types].xml",
                content_types(
                    [
                        ("/xl/workbook.xml", f"{OFFICE}.spreadsheetml.sheet.main+xml"),
                        ("/xl/worksheets/sheet1.xml", f"{OFFICE}.spreadsheetml.worksheet+xml"),
                        ("/xl/styles.xml", f"{OFFICE}.spreadsheetml.styles+xml"),
                    ]
                    + PROPS_OVERRIDES
                ),
            ),
            ("_rels/.rels", rels([("officeDocument", "xl/workbook.xml")] + PROPS_RELS)),
            ("xl/workbook.xml", workbook),
            ("xl/_rels/workbook.xml.rels", rels([("worksheet", "worksheets/sheet1.xml"), ("styles", "styles.xml")])),
            ("xl/worksheets/sheet1.xml", sheet),
            ("xl/styles.xml", styles),
            ("docProps/core.xml", CORE),
            ("docProps/app.xml", APP),
        ]
    )


# --- presentation ---------------------------------------------------------------------------

NS_P = f'xmlns:a="{A}" xmlns:r="{OR}" xmlns:p="{P}"'
GROUP = (
    '<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr><p:grpSpPr><a:xfrm>'
    '<a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>'
)
# Placement of the placeholders on a 16:9 slide (EMU): x, y, cx, cy.
FULL_TITLE = (838200, 365125, 10515600, 1325563)
FULL_BODY = (838200, 1825625, 10515600, 4351338)
LEFT_BODY = (838200, 1825625, 5181600, 4351338)
RIGHT_BODY = (6172200, 1825625, 5181600, 4351338)


def placeholder(shape_id, name, ph, box, empty_text=True):
    x, y, cx, cy = box
    text = '<p:txBody><a:bodyPr/><a:lstStyle/><a:p><a:endParaRPr lang="en-US"/></a:p></p:txBody>' if empty_text else ""
    return (
        f'<p:sp><p:nvSpPr><p:cNvPr id="{shape_id}" name="{name}"/><p:cNvSpPr><a:spLocks noGrp="1"/></p:cNvSpPr>'
        f"<p:nvPr>{ph}</p:nvPr></p:nvSpPr><p:spPr><a:xfrm><a:off x=\"{x}\" y=\"{y}\"/><a:ext cx=\"{cx}\" cy=\"{cy}\"/>"
        f"</a:xfrm></p:spPr>{text}</p:sp>"
    )


# The eleven layouts: name, type, placeholders (element, shape name, box).
LAYOUTS = [
    ("Title Slide", "title", [('<p:ph type="ctrTitle"/>', "Title", (1524000, 1122363, 9144000, 2387600)),
                              ('<p:ph type="subTitle" idx="1"/>', "Subtitle", (1524000, 3602038, 9144000, 1655762))]),
    ("Title and Content", "obj", [('<p:ph type="title"/>', "Title", FULL_TITLE),
                                  ('<p:ph idx="1"/>', "Content Placeholder", FULL_BODY)]),
    ("Section Header", "secHead", [('<p:ph type="title"/>', "Title", (831850, 1709738, 10515600, 2852737)),
                                   ('<p:ph type="body" idx="1"/>', "Text Placeholder", (831850, 4589463, 10515600, 1500187))]),
    ("Two Content", "twoObj", [('<p:ph type="title"/>', "Title", FULL_TITLE),
                               ('<p:ph sz="half" idx="1"/>', "Content Placeholder", LEFT_BODY),
                               ('<p:ph sz="half" idx="2"/>', "Content Placeholder", RIGHT_BODY)]),
    ("Comparison", "twoTxTwoObj", [('<p:ph type="title"/>', "Title", (839788, 365125, 10515600, 1325563)),
                                   ('<p:ph type="body" sz="half" idx="1"/>', "Text Placeholder", (839788, 1681163, 5157787, 823912)),
                                   ('<p:ph sz="half" idx="2"/>', "Content Placeholder", (839788, 2505075, 5157787, 3684588)),
                                   ('<p:ph type="body" sz="quarter" idx="3"/>', "Text Placeholder", (6172200, 1681163, 5183188, 823912)),
                                   ('<p:ph sz="quarter" idx="4"/>', "Content Placeholder", (6172200, 2505075, 5183188, 3684588))]),
    ("Title Only", "titleOnly", [('<p:ph type="title"/>', "Title", FULL_TITLE)]),
    ("Blank", "blank", []),
    ("Content with Caption", "objTx", [('<p:ph type="title"/>', "Title", (839788, 457200, 3932237, 1600200)),
                                       ('<p:ph idx="1"/>', "Content Placeholder", (5183188, 987425, 6172200, 4873625)),
                                       ('<p:ph type="body" sz="half" idx="2"/>', "Text Placeholder", (839788, 2057400, 3932237, 3811588))]),
    ("Picture with Caption", "picTx", [('<p:ph type="title"/>', "Title", (839788, 457200, 3932237, 1600200)),
                                       ('<p:ph type="pic" idx="1"/>', "Picture Placeholder", (5183188, 987425, 6172200, 4873625)),
                                       ('<p:ph type="body" sz="half" idx="2"/>', "Text Placeholder", (839788, 2057400, 3932237, 3811588))]),
    ("Title and Vertical Text", "vertTx", [('<p:ph type="title"/>', "Title", FULL_TITLE),
                                           ('<p:ph type="body" orient="vert" idx="1"/>', "Vertical Text Placeholder", FULL_BODY)]),
    ("Vertical Title and Text", "vertTitleAndTx", [('<p:ph type="title" orient="vert"/>', "Vertical Title", (8724900, 365125, 2628900, 5811838)),
                                                    ('<p:ph type="body" orient="vert" idx="1"/>', "Vertical Text Placeholder", (838200, 365125, 7734300, 5811838))]),
]


def shapes(items):
    return "".join(placeholder(i + 2, f"{name} {i + 1}", ph, box) for i, (ph, name, box) in enumerate(items))


def level_styles(size):
    return f'<a:lvl1pPr><a:defRPr sz="{size}"><a:solidFill><a:schemeClr val="tx1"/></a:solidFill>' \
           '<a:latin typeface="+mn-lt"/></a:defRPr></a:lvl1pPr>'


def pptx():
    scheme = "".join(
        f"<a:{name}><a:srgbClr val=\"{value}\"/></a:{name}>"
        for name, value in [("dk2", "44546A"), ("lt2", "E7E6E6"), ("accent1", "4472C4"), ("accent2", "ED7D31"),
                            ("accent3", "A5A5A5"), ("accent4", "FFC000"), ("accent5", "5B9BD5"), ("accent6", "70AD47"),
                            ("hlink", "0563C1"), ("folHlink", "954F72")]
    )
    fill = '<a:solidFill><a:schemeClr val="phClr"/></a:solidFill>'
    theme = (
        f'{HEAD}<a:theme xmlns:a="{A}" name="Office Theme"><a:themeElements><a:clrScheme name="Office">'
        '<a:dk1><a:sysClr val="windowText" lastClr="000000"/></a:dk1><a:lt1><a:sysClr val="window" lastClr="FFFFFF"/></a:lt1>'
        f'{scheme}</a:clrScheme><a:fontScheme name="Office">'
        '<a:majorFont><a:latin typeface="Calibri Light"/><a:ea typeface=""/><a:cs typeface=""/></a:majorFont>'
        '<a:minorFont><a:latin typeface="Calibri"/><a:ea typeface=""/><a:cs typeface=""/></a:minorFont></a:fontScheme>'
        f'<a:fmtScheme name="Office"><a:fillStyleLst>{fill * 3}</a:fillStyleLst><a:lnStyleLst>'
        + "".join(f'<a:ln w="{w}">{fill}</a:ln>' for w in (6350, 12700, 19050))
        + "</a:lnStyleLst><a:effectStyleLst>"
        + "<a:effectStyle><a:effectLst/></a:effectStyle>" * 3
        + f"</a:effectStyleLst><a:bgFillStyleLst>{fill * 3}</a:bgFillStyleLst></a:fmtScheme></a:themeElements>"
        "<a:objectDefaults/><a:extraClrSchemeLst/></a:theme>"
    )
    master_shapes = shapes([('<p:ph type="title"/>', "Title Placeholder", FULL_TITLE),
                            ('<p:ph type="body" idx="1"/>', "Text Placeholder", FULL_BODY)])
    layout_ids = "".join(f'<p:sldLayoutId id="{2147483649 + i}" r:id="rId{i + 1}"/>' for i in range(len(LAYOUTS)))
    master = (
        f"{HEAD}<p:sldMaster {NS_P}><p:cSld><p:bg><p:bgRef idx=\"1001\"><a:schemeClr val=\"bg1\"/></p:bgRef></p:bg>"
        f"<p:spTree>{GROUP}{master_shapes}</p:spTree></p:cSld>"
        '<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2" accent3="accent3" '
        'accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink" folHlink="folHlink"/>'
        f"<p:sldLayoutIdLst>{layout_ids}</p:sldLayoutIdLst><p:txStyles>"
        f"<p:titleStyle>{level_styles(4400)}</p:titleStyle><p:bodyStyle>{level_styles(2800)}</p:bodyStyle>"
        f"<p:otherStyle>{level_styles(1800)}</p:otherStyle></p:txStyles></p:sldMaster>"
    )
    layouts = []
    for i, (name, kind, items) in enumerate(LAYOUTS, 1):
        text = (
            f'{HEAD}<p:sldLayout {NS_P} type="{kind}" preserve="1"><p:cSld name="{name}"><p:spTree>{GROUP}'
            f"{shapes(items)}</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>"
        )
        layouts.append((f"ppt/slideLayouts/slideLayout{i}.xml", text))
        layouts.append((f"ppt/slideLayouts/_rels/slideLayout{i}.xml.rels",
                        rels([("slideMaster", "../slideMasters/slideMaster1.xml")])))
    slide_items = [('<p:ph type="ctrTitle"/>', "Title", LAYOUTS[0][2][0][2]),
                   ('<p:ph type="subTitle" idx="1"/>', "Subtitle", LAYOUTS[0][2][1][2])]
    slide = (
        f"{HEAD}<p:sld {NS_P}><p:cSld><p:spTree>{GROUP}{shapes(slide_items)}</p:spTree></p:cSld>"
        "<p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>"
    )
    presentation = (
        f'{HEAD}<p:presentation {NS_P} saveSubsetFonts="1">'
        '<p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>'
        '<p:sldIdLst><p:sldId id="256" r:id="rId2"/></p:sldIdLst>'
        '<p:sldSz cx="12192000" cy="6858000"/><p:notesSz cx="6858000" cy="9144000"/></p:presentation>'
    )
    pml = f"{OFFICE}.presentationml"
    overrides = [
        ("/ppt/presentation.xml", f"{pml}.presentation.main+xml"),
        ("/ppt/slideMasters/slideMaster1.xml", f"{pml}.slideMaster+xml"),
        ("/ppt/slides/slide1.xml", f"{pml}.slide+xml"),
        ("/ppt/theme/theme1.xml", f"{OFFICE}.theme+xml"),
        ("/ppt/presProps.xml", f"{pml}.presProps+xml"),
        ("/ppt/tableStyles.xml", f"{pml}.tableStyles+xml"),
    ] + [(f"/ppt/slideLayouts/slideLayout{i}.xml", f"{pml}.slideLayout+xml") for i in range(1, len(LAYOUTS) + 1)]
    return package(
        [
            ("[Content_Types].xml", content_types(overrides + PROPS_OVERRIDES)),
            ("_rels/.rels", rels([("officeDocument", "ppt/presentation.xml")] + PROPS_RELS)),
            ("ppt/presentation.xml", presentation),
            ("ppt/_rels/presentation.xml.rels", rels([("slideMaster", "slideMasters/slideMaster1.xml"),
                                                      ("slide", "slides/slide1.xml"),
                                                      ("presProps", "presProps.xml"),
                                                      ("theme", "theme/theme1.xml"),
                                                      ("tableStyles", "tableStyles.xml")])),
            ("ppt/presProps.xml", f"{HEAD}<p:presentationPr {NS_P}/>"),
            ("ppt/tableStyles.xml", f'{HEAD}<a:tblStyleLst xmlns:a="{A}" def="{{5C22544A-7EE6-4342-B048-85BDC9FD1C3A}}"/>'),
            ("ppt/theme/theme1.xml", theme),
            ("ppt/slideMasters/slideMaster1.xml", master),
            ("ppt/slideMasters/_rels/slideMaster1.xml.rels",
             rels([("slideLayout", f"../slideLayouts/slideLayout{i}.xml") for i in range(1, len(LAYOUTS) + 1)]
                  + [("theme", "../theme/theme1.xml")])),
            *layouts,
            ("ppt/slides/slide1.xml", slide),
            ("ppt/slides/_rels/slide1.xml.rels", rels([("slideLayout", "../slideLayouts/slideLayout1.xml")])),
            ("docProps/core.xml", CORE),
            ("docProps/app.xml", APP),
        ]
    )


def literal(name, data):
    text = base64.b64encode(data).decode("ascii")
    lines = "\n".join(f'    "{text[i:i + 100]}"' for i in range(0, len(text), 100))
    return f"// {len(data)} bytes\nconst std::string_view {name} =\n{lines};\n"


def main():
    body = "\n".join(literal(n, f()) for n, f in [("blank_docx_base64", docx), ("blank_xlsx_base64", xlsx),
                                                   ("blank_pptx_base64", pptx)])
    OUT.write_text(
        "// Generated by scripts/make_blank_documents.py; run it again instead of editing this file.\n"
        '#include "handlers/blank_documents.hpp"\n\n'
        "namespace ovaro::handlers {\n\n// clang-format off\n"
        f"{body}// clang-format on\n\n}}  // namespace ovaro::handlers\n"
    )


if __name__ == "__main__":
    main()
