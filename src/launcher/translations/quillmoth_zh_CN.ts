<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>EngineTexts</name>
    <message>
        <source>Unable to successfully upgrade</source>
        <translation>无法完成更新</translation>
    </message>
    <message>
        <source>Unable to go back</source>
        <translation>无法回退</translation>
    </message>
    <message>
        <source>%1 launcher</source>
        <translation>%1 启动器</translation>
    </message>
    <message>
        <source>%1 notification</source>
        <translation>%1 通知</translation>
    </message>
    <message>
        <source>Update is available for you. Do you want to download new %1?</source>
        <translation>有可用的更新。要下载新版 %1 吗？</translation>
    </message>
    <message>
        <source>Version %1 was withdrawn by its publisher. Do you want to go back to version %2?</source>
        <translation>版本 %1 已被发布者撤回。要回退到版本 %2 吗？</translation>
    </message>
    <message>
        <source>Version %1 on the channel %2 is older than the installed one. Do you want to go back to it?</source>
        <translation>频道 %2 上的版本 %1 比已安装的版本旧。要回退到该版本吗？</translation>
    </message>
    <message>
        <source>Failed to get version information</source>
        <translation>无法获取版本信息</translation>
    </message>
    <message>
        <source>Could not load one of the files</source>
        <translation>无法加载其中一个文件</translation>
    </message>
    <message>
        <source>The launcher cannot write to its folder %1</source>
        <translation>启动器无法写入其文件夹 %1</translation>
    </message>
    <message>
        <source>The launcher needs a folder of its own that you can write. Move it into such a folder, for example one under your home folder, and start it from there.</source>
        <translation>启动器需要一个您可以写入的专用文件夹。请将它移到这样的文件夹中（例如您主文件夹下的某个文件夹），然后从那里启动。</translation>
    </message>
    <message>
        <source>another launcher is updating this folder</source>
        <translation>另一个启动器正在更新此文件夹</translation>
    </message>
    <message>
        <source>There is no previous version to go back to</source>
        <translation>没有可以回退到的旧版本</translation>
    </message>
    <message>
        <source>Going back failed</source>
        <translation>回退失败</translation>
    </message>
    <message>
        <source>Going back failed: %1</source>
        <translation>回退失败：%1</translation>
    </message>
    <message>
        <source>The launcher cannot tell which folder it is in: the folder&apos;s name is not valid text (%1). Move it into a folder with a plain name and start it from there.</source>
        <translation>启动器无法确定自己所在的文件夹：文件夹名称不是有效的文本（%1）。请将它移到名称简单的文件夹中，然后从那里启动。</translation>
    </message>
    <message>
        <source>Installed version: %1</source>
        <translation>已安装版本：%1</translation>
    </message>
    <message>
        <source>New version: %1</source>
        <translation>新版本：%1</translation>
    </message>
    <message>
        <source>New version: %1 (older)</source>
        <translation>新版本：%1（较旧）</translation>
    </message>
    <message>
        <source>Channel: %1</source>
        <translation>频道：%1</translation>
    </message>
    <message>
        <source>Download size: %1</source>
        <translation>下载大小：%1</translation>
    </message>
    <message>
        <source>Server: %1</source>
        <translation>服务器：%1</translation>
    </message>
    <message>
        <source>Log file: %1</source>
        <translation>日志文件：%1</translation>
    </message>
    <message>
        <source>Error on connect: connection refused</source>
        <translation>连接错误：连接被拒绝</translation>
    </message>
    <message>
        <source>No answer came from the server for %1 s</source>
        <translation>服务器 %1 秒内没有响应</translation>
    </message>
    <message>
        <source>The server answered %1 for %2</source>
        <translation>服务器对 %2 的响应为 %1</translation>
    </message>
    <message>
        <source>Disconnect from server without any data was occured</source>
        <translation>服务器未发送任何数据就断开了连接</translation>
    </message>
    <message>
        <source>An error occurred during the execution of the version information request: %1</source>
        <translation>请求版本信息时出错：%1</translation>
    </message>
    <message>
        <source>An error occurred during the execution of the file request: %1</source>
        <translation>请求文件时出错：%1</translation>
    </message>
    <message>
        <source>An error occurred during parsing version information: %1</source>
        <translation>解析版本信息时出错：%1</translation>
    </message>
    <message>
        <source>The transfer of %1 broke off after %2 of %3 bytes</source>
        <translation>%1 的传输在 %3 字节中的 %2 字节处中断</translation>
    </message>
    <message>
        <source>The transfer of %1 broke off</source>
        <translation>%1 的传输中断</translation>
    </message>
</context>
<context>
    <name>ProgressText</name>
    <message>
        <source>%1 s left</source>
        <translation>剩余 %1 秒</translation>
    </message>
    <message>
        <source>%1 min left</source>
        <translation>剩余 %1 分钟</translation>
    </message>
    <message>
        <source>%1 h %2 min left</source>
        <translation>剩余 %1 小时 %2 分钟</translation>
    </message>
    <message>
        <source>%1 bytes</source>
        <translation>%1 字节</translation>
    </message>
    <message>
        <source>%1 KB</source>
        <translation>%1 KB</translation>
    </message>
    <message>
        <source>%1 MB</source>
        <translation>%1 MB</translation>
    </message>
    <message>
        <source>%1 GB</source>
        <translation>%1 GB</translation>
    </message>
    <message>
        <source>File %1 of %2</source>
        <translation>第 %1 个文件，共 %2 个</translation>
    </message>
    <message>
        <source>%1: %2 of %3</source>
        <translation>%1：%2 / %3</translation>
    </message>
    <message>
        <source>%1: %2</source>
        <translation>%1：%2</translation>
    </message>
    <message>
        <source>%1/s</source>
        <translation>%1/秒</translation>
    </message>
</context>
<context>
    <name>TMainForm</name>
    <message>
        <source>Information is not available</source>
        <translation>没有可用信息</translation>
    </message>
    <message>
        <source>%1 launcher</source>
        <translation>%1 启动器</translation>
    </message>
    <message>
        <source>Keeps %1 up to date and starts it</source>
        <translation>使 %1 保持最新并启动它</translation>
    </message>
    <message>
        <source>Installed version</source>
        <translation>已安装版本</translation>
    </message>
    <message>
        <source>Latest version</source>
        <translation>最新版本</translation>
    </message>
    <message>
        <source>Release date</source>
        <translation>发布日期</translation>
    </message>
    <message>
        <source>What&apos;s new</source>
        <translation>新功能</translation>
    </message>
    <message>
        <source>What the latest version brings</source>
        <translation>最新版本带来的内容</translation>
    </message>
    <message>
        <source>Files</source>
        <translation>文件</translation>
    </message>
    <message>
        <source>The files of the update that have arrived</source>
        <translation>更新中已收到的文件</translation>
    </message>
    <message>
        <source>Download</source>
        <translation>下载</translation>
    </message>
    <message>
        <source>The file under way: what has arrived of it</source>
        <translation>正在传输的文件：已收到的部分</translation>
    </message>
    <message>
        <source>Activity log</source>
        <translation>活动日志</translation>
    </message>
    <message>
        <source>Every step of this run</source>
        <translation>本次运行的每个步骤</translation>
    </message>
    <message>
        <source>Versions</source>
        <translation>版本</translation>
    </message>
    <message>
        <source>The installed version, the latest one and its date</source>
        <translation>已安装版本、最新版本及其日期</translation>
    </message>
    <message>
        <source>%1 by %2</source>
        <translation>%1 - %2</translation>
    </message>
    <message>
        <source>Not known yet</source>
        <translation>尚不可知</translation>
    </message>
    <message>
        <source>Error</source>
        <translation>错误</translation>
    </message>
    <message>
        <source>Go back to version %1</source>
        <translation>回退到版本 %1</translation>
    </message>
    <message>
        <source>%1 notification</source>
        <translation>%1 通知</translation>
    </message>
    <message>
        <source>Go back to version %1? The installed version %2 will not be offered again.</source>
        <translation>要回退到版本 %1 吗？已安装的版本 %2 将不再提供。</translation>
    </message>
    <message>
        <source>Failed to start quillmoth (%1)...</source>
        <translation>无法启动 quillmoth（%1）...</translation>
    </message>
    <message>
        <source>Installed version: Not installed</source>
        <translation>已安装版本：未安装</translation>
    </message>
    <message>
        <source>Installed version: %1</source>
        <translation>已安装版本：%1</translation>
    </message>
    <message>
        <source>Latest version available: %1</source>
        <translation>可用的最新版本：%1</translation>
    </message>
    <message>
        <source>Latest version available: %1 (%2 channel)</source>
        <translation>可用的最新版本：%1（%2 频道）</translation>
    </message>
    <message>
        <source>Release date: %1</source>
        <translation>发布日期：%1</translation>
    </message>
</context>
</TS>
